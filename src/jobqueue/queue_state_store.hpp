#pragma once
// What the queue itself keeps across restarts: whether it is paused, and the
// order in which the queued jobs run. Two small tables of their own beside
// the jobs table, on a connection of their own; every change is one durable
// transaction. Event-loop thread only.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vexmoor::jobqueue {

class QueueStateStore {
 public:
  // Opens the job database and creates the tables when absent. Throws
  // StoreError.
  explicit QueueStateStore(const std::filesystem::path& db_path);
  ~QueueStateStore();
  QueueStateStore(const QueueStateStore&) = delete;
  QueueStateStore& operator=(const QueueStateStore&) = delete;

  // False until set_paused(true). Throws StoreError.
  bool paused();
  void set_paused(bool paused);

  // The stored run order: each job id with its rank, lower runs first.
  std::unordered_map<std::string, std::int64_t> ranks();
  // Stores these ranks, replacing those the ids had; other ids keep theirs.
  // One transaction: throws StoreError with nothing stored.
  void set_ranks(const std::vector<std::pair<std::string, std::int64_t>>& ranks);
  // Drops the ranks of these ids (jobs that no longer wait). Throws StoreError.
  void forget_ranks(const std::vector<std::string>& ids);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vexmoor::jobqueue
