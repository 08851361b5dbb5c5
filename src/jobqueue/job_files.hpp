#pragma once
// Every file the service writes for a job, named in one place, and the one
// place that decides which of them may be deleted. Only what the service made
// in its own folders ever goes: its copies of uploaded files and its
// transcoded movies in the temporary folder (thumbnails are deleted by the
// upload once sent). Files the user gave by path, and movies written beside a
// sequence's frames, are the user's. A file that a remaining job reads or will
// write is never deleted.
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "common/asio.hpp"
#include "jobqueue/job.hpp"
#include "jobqueue/job_store.hpp"

namespace vexmoor::jobqueue {

// "vexmoor_uploads" in the temporary folder: the service's copies of
// uploaded files.
std::filesystem::path upload_folder();
// upload_folder(), created with its parents when missing.
std::filesystem::path create_upload_folder();

// The start of every upload copy's name: a mark of this instance (made from
// its application-data folder, which holds its job database), so that an
// instance's start-up sweep takes only the copies it wrote itself. Other
// instances of the same user share the upload folder.
std::string upload_name_prefix();

// A new upload copy's path in the upload folder (created when missing): the
// prefix, 32 random hexadecimal digits and `extension` (".mov", or nothing).
std::filesystem::path new_upload_copy_path(const std::string& extension);

// The files that jobs still use.
class FilesInUse {
 public:
  // The job's input and output; for a job still to run or running also the
  // movie and thumbnails it will write under names made from its input's
  // stem. Those are known before it writes them, so a clean-up never takes
  // them from under it (inputs with the same stem, and a retry of a finished
  // job, share these names).
  void add(const std::string& input, const std::optional<std::string>& output, bool finished);
  void add(const JobData& job) { add(job.file_path, job.output_path, job.status.finished()); }
  bool contains(const std::string& path) const { return paths_.contains(path); }
  // Adds `path`; false when it was in use already.
  bool claim(const std::string& path) { return paths_.insert(path).second; }

 private:
  std::unordered_set<std::string> paths_;
};

// What clearing the finished ones of `rows` may delete, each file once:
// their upload copies and transcoded movies in the temporary folder, none
// that `in_use` or an unfinished row names.
std::vector<std::filesystem::path> files_to_clear(const std::vector<JobStore::RowFiles>& rows,
                                                  FilesInUse in_use);

// What dropping a job's movie may delete: `output`, unless in use.
std::vector<std::filesystem::path> files_to_discard(const std::string& output, const FilesInUse& in_use);

// The start-up sweep: deletes this instance's upload copies that none of the
// stored jobs' `inputs` names and that were last written before the sweep
// began (later ones belong to requests now running). Off the loop.
Task<void> sweep_upload_copies(std::vector<std::string> inputs);

}  // namespace vexmoor::jobqueue
