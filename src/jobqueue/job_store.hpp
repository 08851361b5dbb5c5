#pragma once
// The persistent job store: table `jobs` in the SQLite file "jobs.db". Each
// operation is one short transaction on the store's connection; commits are
// durable (WAL journal, synchronous=FULL) before the call returns. Used from
// the event-loop thread only.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "jobqueue/job.hpp"

namespace vexmoor::jobqueue {

// A failure of the database. The message names the database file when the
// file cannot be opened.
struct StoreError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// "jobs.db" in the vexmoor folder, creating the folder.
std::filesystem::path get_database_path();

class JobStore {
 public:
  // Opens (creating when missing) the database file, runs the migrations and
  // creates the table when absent. Migration notices go to standard output.
  // Throws StoreError naming the file when it cannot be opened or prepared.
  explicit JobStore(const std::filesystem::path& db_path);
  ~JobStore();
  JobStore(const JobStore&) = delete;
  JobStore& operator=(const JobStore&) = delete;

  const std::filesystem::path& path() const;

  // Inserts a new row: id, file_path, file_name, file_size, playlist_id,
  // project_id, preset, crf, max_width, max_height, created_at (now when
  // absent) and settings; every other column takes its insert default.
  // Throws StoreError (a duplicate id included).
  void insert(const JobData& job);

  // Writes the present changes of `update` that are columns to the row with
  // that id, if there is one. Throws StoreError.
  void update(const std::string& id, const JobUpdate& update);

  // Calls `on_job` for every row whose status is queued, transcoding or
  // uploading, in insertion order, each converted to a JobData with its
  // settings restored. Returns the number of rows delivered. A row that
  // cannot be converted stops the walk with StoreError; rows delivered before
  // it stay delivered. `on_job` runs inside the read and must not call back
  // into the store.
  std::size_t load_unfinished(const std::function<void(JobData)>& on_job);

  // Deletes every row whose status is complete, cancelled or error. Returns
  // the number of rows deleted.
  std::size_t delete_finished();

  // The paths every row names, for telling which working files a job still
  // uses. Throws StoreError.
  struct RowFiles {
    std::string file_path;
    std::optional<std::string> output_path;
    bool finished = false;  // complete, cancelled or error
  };
  std::vector<RowFiles> row_files();

  // The row with that id, if any.
  std::optional<JobData> find(const std::string& id);

  // The journal mode and synchronous level of the store's own connection
  // ("wal" and 2 when commits are durable); for diagnostics and tests.
  struct Durability {
    std::string journal_mode;
    int synchronous = 0;
  };
  Durability durability();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vexmoor::jobqueue
