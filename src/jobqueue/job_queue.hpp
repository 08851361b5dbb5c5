#pragma once
// The one owner of all jobs of the running service: the records in memory,
// the FIFO of ids waiting for the worker, and the worker task. Every change
// of a job goes through update_job: memory, then the stored row, then one
// broadcast. Event-loop thread only; no locks.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/steady_timer.hpp>

#include "common/asio.hpp"
#include "common/stop_token.hpp"
#include "jobqueue/broadcaster.hpp"
#include "jobqueue/job.hpp"
#include "jobqueue/job_files.hpp"
#include "jobqueue/job_log.hpp"
#include "jobqueue/job_progress_store.hpp"
#include "jobqueue/job_store.hpp"
#include "jobqueue/queue_order.hpp"
#include "jobqueue/queue_state_store.hpp"

namespace vexmoor::jobqueue {

class JobQueue {
 public:
  // The worker's body; runs while running() is true (see start()).
  using Worker = std::function<Task<void>(JobQueue&)>;

  // Opens the job store at `db_path`; throws StoreError when it cannot.
  JobQueue(asio::io_context& io, const std::filesystem::path& db_path, Broadcaster& broadcaster);
  ~JobQueue();
  JobQueue(const JobQueue&) = delete;
  JobQueue& operator=(const JobQueue&) = delete;

  // Installs the worker that start() runs. Without one, jobs wait.
  void set_worker(Worker worker) { worker_ = std::move(worker); }

  // Reloads unfinished jobs from the store, then starts the worker task.
  void start();
  // From now on no job is added or started, and the worker abandons the job
  // in hand at its next wait (the service ends the FFmpeg it waits for).
  void request_stop();
  // request_stop(), then waits until the worker has ended.
  Task<void> stop();
  bool running() const { return running_; }
  // Stopped by request_stop().
  StopToken stop_token() const { return stop_source_.get_token(); }

  // Creates, stores and enqueues a job; returns its id. Throws
  // FileNotFoundFailure when nothing exists at `file_path`, StoreError when
  // the row cannot be written (nothing is kept then), ServiceStopping once
  // stop() has begun.
  std::string add_job(const std::string& file_path, const std::string& playlist_id,
                      const std::optional<std::string>& project_id, const std::optional<Json>& settings,
                      const std::optional<std::string>& job_id = std::nullopt);

  // The record, or null. Valid until the job is removed.
  JobData* get_job(const std::string& job_id);
  // Every job, newest first; jobs without a creation time last.
  std::vector<const JobData*> get_all_jobs() const;

  // Applies the changes to memory and to the stored row, then broadcasts the
  // change (completed, failed, or progress by the status in `update`) with
  // the record's snapshot. Unknown ids are ignored. A store failure is thrown
  // (memory already changed, nothing broadcast).
  Task<void> update_job(const std::string& job_id, JobUpdate update);

  // Cancels a job that is neither complete nor cancelled; false otherwise.
  Task<bool> cancel_job(const std::string& job_id);
  // Replaces a failed or cancelled job by a new queued one; its new id, or
  // nothing when the job is unknown or in another status. The new job takes
  // over what the old one achieved (its movie, its upload) when the source
  // is as it was when the old job was created. A video job is made afresh
  // from the old quality; a sequence job keeps all its settings and project.
  std::optional<std::string> retry_job(const std::string& job_id);
  // Removes finished jobs (complete, cancelled, error) from memory and every
  // finished row from the store; returns how many were in memory. The files
  // the service made for them in its own folders (upload copies, transcoded
  // movies in the temporary folder) are then deleted, unless a remaining job
  // names them.
  std::size_t clear_completed();

  // Deletes a file the job made (the output of a job dropped after a cancel)
  // unless another listed job names it.
  Task<void> discard_output(const std::string& job_id, const std::string& path);

  // Deletes files in the upload folder that no stored job names: copies left
  // by requests that died mid-way. For start-up.
  Task<void> sweep_upload_folder();

  // For the worker: the next queued id, waiting at most `wait`; nothing when
  // none arrived or the queue is stopping.
  Task<std::optional<std::string>> next_job_id(std::chrono::milliseconds wait);
  // What jobs achieved so far, for the worker; shared so that transfers
  // still winding down after a stop never reach a destroyed store.
  const std::shared_ptr<JobProgressStore>& progress_store() const { return progress_; }
  // Number of ids waiting in the FIFO.
  std::size_t queue_size() const { return order_.size(); }

  // The queued jobs in the order they will run (next first).
  std::vector<std::string> run_order() const { return order_.waiting_ids(); }
  // Each queued job's place in run_order(); other jobs are absent.
  std::unordered_map<std::string, std::size_t> queue_positions() const;
  // One job's place in run_order(), without building the others'.
  std::optional<std::size_t> queue_position(const std::string& job_id) const {
    return order_.position(job_id);
  }

  enum class MoveResult { Moved, NotFound, NotQueued };
  struct Move {
    MoveResult result = MoveResult::Moved;
    std::size_t position = 0;  // the place the job took, when moved
  };
  // Moves a queued job to `position` among the queued jobs (0: next to run;
  // past the end: last), stores the new order and sends every client the
  // queue. Throws StoreError (nothing moved then).
  Task<Move> move_job(const std::string& job_id, std::uint64_t position);

  // Paused: the running job finishes, no other starts until resumed. Stored,
  // so a paused service starts paused; every client gets the queue. Throws
  // StoreError (the state unchanged then).
  Task<void> set_paused(bool paused);
  bool paused() const { return paused_; }

 private:
  // Returns the ids of the reloaded queued jobs, in insertion order.
  std::vector<std::string> load_jobs();
  // The stored pause, and the stored run order applied to `requeued`.
  void restore_queue_state(const std::vector<std::string>& requeued);
  // Stores ranks; a failure is logged (a job whose rank is missing runs
  // after the ranked ones, in creation order).
  void remember_ranks(const std::vector<QueueOrder::Ranked>& ranks);
  void insert_in_memory(std::unique_ptr<JobData> job);
  // add_job; with `quality_from`, the new job takes that record's preset, crf
  // and size limits instead of reading them from the settings and defaults.
  std::string create_job(const std::string& file_path, const std::string& playlist_id,
                         const std::optional<std::string>& project_id, const std::optional<Json>& settings,
                         const std::optional<std::string>& job_id, const JobData* quality_from);
  // Inserts the new job's row and records its source's stamp.
  void store_new(const JobData& job);
  void hand_over_progress(const std::string& old_id, const std::string& new_id);
  // The files every listed job but `except_id` uses.
  FilesInUse files_in_use(const std::string& except_id = {}) const;

  asio::io_context& io_;
  JobStore store_;
  std::shared_ptr<JobProgressStore> progress_;  // after store_: needs its tables
  QueueStateStore state_;
  Broadcaster& broadcaster_;
  // Records in insertion order; `index_` finds them by id.
  std::vector<std::unique_ptr<JobData>> jobs_;
  std::unordered_map<std::string, JobData*> index_;
  QueueOrder order_;  // the FIFO, in run order
  asio::steady_timer queue_signal_;
  Worker worker_;
  bool running_ = false;
  bool paused_ = false;
  bool stopping_ = false;  // from stop() on: no new jobs
  StopSource stop_source_;
  bool worker_running_ = false;
  asio::steady_timer worker_done_;
};

}  // namespace vexmoor::jobqueue
