#pragma once
// What each job has achieved so far, kept beside the jobs table in the same
// database so that a retry can continue where the job stopped: the source's
// size and modification time when the job was created, the movie it
// finished, and its upload (task, assets, accepted parts). Three tables of
// their own; the jobs table stays as older versions know it. Every write is
// one durable transaction. Event-loop thread only.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "uploader/upload_state.hpp"

namespace vexmoor::jobqueue {

// A source file as it was: size and modification time (the file clock's
// ticks).
struct SourceStamp {
  std::int64_t size = 0;
  std::int64_t modified = 0;
  bool operator==(const SourceStamp&) const = default;
};

// The stamp of the file now, or nothing when it cannot be examined.
std::optional<SourceStamp> stamp_of(const std::filesystem::path& file);

struct JobProgress {
  std::optional<SourceStamp> source;
  std::string movie_path;  // empty until a movie was finished
  std::string movie_key;   // what the movie was made with
  uploader::UploadState upload;
};

class JobProgressStore {
 public:
  // Opens its own connection to the job database and creates the tables
  // when absent. Throws StoreError.
  explicit JobProgressStore(const std::filesystem::path& db_path);
  ~JobProgressStore();
  JobProgressStore(const JobProgressStore&) = delete;
  JobProgressStore& operator=(const JobProgressStore&) = delete;

  // Each throws StoreError.
  void record_source(const std::string& job_id, const SourceStamp& stamp);
  void record_movie(const std::string& job_id, const std::string& path, const std::string& key);
  // Replaces what was kept of the asset, its parts included.
  void record_initiated(const std::string& job_id, const uploader::Json& task_id,
                        uploader::AssetCategory category, const uploader::AssetState& asset);
  void record_part(const std::string& job_id, uploader::AssetCategory category,
                   const uploader::CompletedPart& part);
  void record_confirmed(const std::string& job_id, uploader::AssetCategory category,
                        const uploader::Json& s3_key);
  // Forgets the job's task and every asset of it; source and movie stay.
  void forget_upload(const std::string& job_id);

  // Everything kept for the job; nothing when there is no record.
  std::optional<JobProgress> load(const std::string& job_id);
  // Gives the movie and the upload of `from` to `to` (whose own source stamp
  // stays) and forgets `from`.
  void hand_over(const std::string& from, const std::string& to);
  void forget(const std::string& job_id);
  // Forgets every job the jobs table no longer holds.
  void prune();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Keeps each step of a job's upload in `store` as it succeeds. A step that
// cannot be kept is logged: a later retry then sends a little more again.
std::shared_ptr<uploader::UploadJournal> make_upload_journal(std::weak_ptr<JobProgressStore> store,
                                                             std::string job_id);

}  // namespace vexmoor::jobqueue
