#pragma once
// Removal of the files the service writes for its jobs (transcoded movies,
// thumbnails, upload copies; jobqueue/job_files names them and decides which
// may go). Deleting a multi-gigabyte file can take a while, so it runs off the
// event loop.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/asio.hpp"

namespace vexmoor {

// What lay at an output path before a child process was started on it, so a
// failed run removes only what it wrote itself: a file it never touched (a
// run that failed before opening its output) stays.
class OutputWatch {
 public:
  explicit OutputWatch(std::filesystem::path path);
  // True when the file is there now and was absent or has changed since.
  bool written() const;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  std::optional<std::filesystem::file_time_type> before_;
};

// Removes the files that exist among `paths`, logging each one; failures are
// logged and passed over. Runs the deletions off the loop.
Task<void> remove_working_files(std::vector<std::filesystem::path> paths);

// Removes the output a failed run wrote (see OutputWatch).
Task<void> remove_failed_output(const OutputWatch& watch);

}  // namespace vexmoor
