/*
 * Deletes job files on a helper thread and tells whether a run wrote its output. An OutputWatch
 * takes the path's modification time when it is built, so it must be built before the child
 * process starts. remove_failed_output later compares the times and hands a changed path to
 * remove_working_files.
 */
#include "common/working_files.hpp"

#include <memory>
#include <string>

#include "common/blocking.hpp"
#include "common/log.hpp"

namespace vexmoor {
namespace fs = std::filesystem;
namespace {

const auto& log() {
  static const auto logger = logging::get("working_files");
  return logger;
}

std::optional<fs::file_time_type> modified(const fs::path& path) {
  std::error_code ec;
  const auto time = fs::last_write_time(path, ec);
  if (ec) return std::nullopt;
  return time;
}

}  // namespace

OutputWatch::OutputWatch(fs::path path) : path_(std::move(path)), before_(modified(path_)) {}

bool OutputWatch::written() const {
  const auto now = modified(path_);
  return now && (!before_ || *now != *before_);
}

Task<void> remove_working_files(std::vector<fs::path> paths) {
  if (paths.empty()) co_return;
  // The helper shares the list: a stop may end this coroutine first.
  const auto owned = std::make_shared<const std::vector<fs::path>>(std::move(paths));
  const auto remove = [owned] {
    std::vector<std::string> outcomes;
    for (const auto& path : *owned) {
      std::error_code ec;
      // Missing paths and folders are skipped without a line; a file that vanishes just before the
      // removal sets no error and gives none either.
      if (!fs::is_regular_file(path, ec)) continue;
      if (fs::remove(path, ec))
        outcomes.push_back("Removed working file: " + path.string());
      else if (ec)
        outcomes.push_back("Could not remove working file " + path.string() + ": " + ec.message());
    }
    return outcomes;
  };
  auto removal = run_blocking(remove);
  const std::vector<std::string> outcomes = co_await std::move(removal);
  for (const auto& line : outcomes) LOG_INFO(log(), "{}", line);
}

// The coroutine starts only when awaited, so `watch` must still be alive then.
Task<void> remove_failed_output(const OutputWatch& watch) {
  if (!watch.written()) co_return;
  std::vector<fs::path> paths{watch.path()};
  co_await remove_working_files(std::move(paths));
}

}  // namespace vexmoor
