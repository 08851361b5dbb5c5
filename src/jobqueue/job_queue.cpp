/*
 * Keeps the job list in memory and in the database in step, and hands waiting job ids to a single
 * worker coroutine. jobs_ owns the records, index_ points into them by id, and order_ holds the
 * ids still to be run. A new job is stored first, then put in memory, then queued, and the
 * queue_signal_ timer is cancelled to wake the worker inside next_job_id. Status changes go
 * through update_job, which changes memory, then the store, then broadcasts. Stopping sets flags
 * and waits on a second timer until the worker has returned.
 */
#include "jobqueue/job_queue.hpp"

#include <algorithm>
#include <memory>

#include "common/errors.hpp"
#include "common/log.hpp"
#include "common/uuid.hpp"
#include "common/working_files.hpp"
#include "config/settings.hpp"
#include "jobqueue/job_settings.hpp"
#include "jobqueue/logs.hpp"
#include "platform/files.hpp"
#include "platform/system.hpp"

namespace vexmoor::jobqueue {
namespace {

// Becomes the error text of jobs that load_jobs finds in mid-run.
constexpr const char* INTERRUPTED_TEXT = "Interrupted: the service stopped while this job was running";

std::string display(const std::optional<std::string>& value) {
  return value.value_or("None");
}
template <class T>
std::string display(const std::optional<T>& value) {
  return value ? fmt::format("{}", *value) : "None";
}

// Yields an explicit JSON null for an unset value, so retry_job's settings always carry all four
// keys.
Json or_null(const std::optional<std::string>& v) {
  return v ? Json(*v) : Json(nullptr);
}
Json or_null(const std::optional<std::int64_t>& v) {
  return v ? Json(*v) : Json(nullptr);
}

// A new job's record, of the file at `file_path` (which must exist), its
// kind and quality from `settings` or, with `quality_from`, that record's.
std::unique_ptr<JobData> new_job_record(const std::string& job_id, const std::string& file_path,
                                        const Json& settings, const JobData* quality_from) {
  const std::string file_name = platform::path_from_utf8(file_path).filename().string();
  // Checked before anything is stored or queued, so a missing file leaves no trace of the job.
  const std::optional<std::int64_t> size = platform::size_at(platform::path_from_utf8(file_path));
  if (!size) {
    LOG_ERROR(queue_log(), "File does not exist: {}", file_path);
    throw FileNotFoundFailure("File does not exist: " + file_path);
  }
  LOG_INFO(queue_log(), "  file_name: {}", file_name);
  LOG_INFO(queue_log(), "  file_size: {}", format_size(*size));

  auto job = std::make_unique<JobData>();
  job->id = job_id;
  job->file_path = file_path;
  job->file_name = file_name;
  job->file_size = *size;
  // A retried image sequence takes the four values exactly as its old record has them, unset ones
  // included; otherwise they are worked out from the settings and the configured quality.
  const JobQuality quality = quality_from != nullptr
                                 ? JobQuality{quality_from->preset, quality_from->crf,
                                              quality_from->max_width, quality_from->max_height}
                                 : quality_of(settings, config::get_settings().quality);
  job->preset = quality.preset;
  job->crf = quality.crf;
  job->max_width = quality.max_width;
  job->max_height = quality.max_height;
  job->created_at = utc_now();
  job->settings = settings;
  job->kind = kind_of(job->settings);
  LOG_INFO(queue_log(), "  preset: {}, crf: {}", display(job->preset), display(job->crf));
  LOG_INFO(queue_log(), "  max_width: {}, max_height: {}", display(job->max_width), display(job->max_height));
  return job;
}

}  // namespace

// Both stores and the saved queue state open the same database path. progress_ is a shared_ptr
// because make_upload_journal takes a weak reference to it.
JobQueue::JobQueue(asio::io_context& io, const std::filesystem::path& db_path, Broadcaster& broadcaster)
    : io_(io),
      store_(db_path),
      progress_(std::make_shared<JobProgressStore>(db_path)),
      state_(db_path),
      broadcaster_(broadcaster),
      queue_signal_(io),
      worker_done_(io) {}

JobQueue::~JobQueue() = default;

// Unfinished jobs are loaded and the order restored before the worker is spawned, so its first
// request already sees the earlier queue.
void JobQueue::start() {
  LOG_INFO(queue_log(), "Starting job queue...");
  running_ = true;
  stop_source_ = StopSource();
  restore_queue_state(load_jobs());
  if (worker_) {
    // Set before the spawn, so a stop() that comes before the coroutine first runs still waits for
    // it.
    worker_running_ = true;
    asio::co_spawn(
        io_,
        [this]() -> Task<void> {
          // Catching here lets the two lines after it run, without which stop() would keep waiting
          // for a worker that has failed.
          try {
            co_await worker_(*this);
          } catch (const std::exception& e) {
            LOG_ERROR(queue_log(), "Worker stopped by an error: {}", e.what());
          }
          // Cleared before the cancel, because stop() checks the flag again when its wait ends.
          worker_running_ = false;
          worker_done_.cancel();
        },
        asio::detached);
  }
  LOG_INFO(queue_log(), "Job queue started successfully");
}

// Returns at once and can be called repeatedly; stop() calls it too and then does the waiting.
void JobQueue::request_stop() {
  if (stopping_) return;
  LOG_INFO(queue_log(), "Stopping job queue...");
  running_ = false;
  stopping_ = true;
  stop_source_.request_stop();
  // Ends a wait in next_job_id early; it then sees running_ false and returns nothing.
  queue_signal_.cancel();
}

Task<void> JobQueue::stop() {
  request_stop();
  // The timer serves as a signal: the worker's end cancels it. The 24 hours are only an upper
  // bound for one wait, after which the loop checks the flag and waits again.
  while (worker_running_) {
    worker_done_.expires_after(std::chrono::hours(24));
    boost::system::error_code ec;
    // Cancelling completes the wait with an error code; redirect_error puts it in ec instead of
    // throwing.
    co_await worker_done_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  LOG_INFO(queue_log(), "Job queue stopped");
}

// Returns the ids of the jobs stored as queued, for start() to put in order. A job found
// transcoding or uploading is set to Error instead.
std::vector<std::string> JobQueue::load_jobs() {
  LOG_INFO(queue_log(), "Loading pending jobs from database...");
  std::size_t loaded = 0;
  std::vector<std::string> requeued;
  std::vector<std::string> interrupted;
  try {
    store_.load_unfinished([&](JobData job) {
      ++loaded;
      LOG_DEBUG(queue_log(), "Loaded job: {} - {} (status: {})", job.id, job.file_name, job.status.text());
      // Status and id are copied now because the record is moved away below.
      const bool queued = job.status == JobStatus::Queued;
      const std::string id = job.id;
      // Only noted here; the update to Error follows once the load has finished.
      if (job.status == JobStatus::Transcoding || job.status == JobStatus::Uploading)
        interrupted.push_back(id);
      job.kind = kind_of(job.settings);
      insert_in_memory(std::make_unique<JobData>(std::move(job)));
      if (queued) {
        requeued.push_back(id);
        LOG_DEBUG(queue_log(), "Re-queued job: {}", id);
      }
    });
    LOG_INFO(queue_log(), "Loaded {} pending jobs from database", loaded);
  } catch (const std::exception& e) {
    // Not fatal: the service starts with the jobs read up to that point.
    LOG_ERROR(queue_log(), "Failed to load jobs from database: {}", e.what());
  }
  // Nothing runs such a job any more: it fails visibly, so a retry can run it.
  for (const std::string& id : interrupted) {
    JobUpdate failed;
    failed.status = JobStatus::Error;
    failed.error = INTERRUPTED_TEXT;
    // Memory changes first, so the job can be retried in this run even if the write to the store
    // fails.
    apply_update(*index_.at(id), failed);
    try {
      store_.update(id, failed);
      LOG_WARNING(queue_log(), "Job {} was interrupted by a stop of the service", id);
    } catch (const std::exception& e) {
      LOG_ERROR(queue_log(), "Failed to record interrupted job {}: {}", id, e.what());
    }
  }
  return requeued;
}

// Records live behind unique_ptr, so the raw pointers in index_ stay valid while the vector grows.
// A repeated id is overwritten in place, which keeps those pointers good too.
void JobQueue::insert_in_memory(std::unique_ptr<JobData> job) {
  if (auto it = index_.find(job->id); it != index_.end()) {
    // Same id again (a reloaded row and a new job cannot collide, the store
    // refuses duplicates); keep one record.
    *it->second = std::move(*job);
    return;
  }
  index_[job->id] = job.get();
  jobs_.push_back(std::move(job));
}

std::string JobQueue::add_job(const std::string& file_path, const std::string& playlist_id,
                              const std::optional<std::string>& project_id,
                              const std::optional<Json>& settings, const std::optional<std::string>& job_id) {
  // No record to copy from, so the quality comes from the settings.
  return create_job(file_path, playlist_id, project_id, settings, job_id, nullptr);
}

// The steps that are most likely to throw, checking the file and inserting the row, come before
// any change to jobs_ or order_, so a failure there leaves the queue as it was.
std::string JobQueue::create_job(const std::string& file_path, const std::string& playlist_id,
                                 const std::optional<std::string>& project_id,
                                 const std::optional<Json>& settings_in,
                                 const std::optional<std::string>& job_id_in, const JobData* quality_from) {
  // A stopping service would abandon the job at once; the client is told.
  if (stopping_) throw ServiceStopping();
  const std::string rule(50, '=');
  LOG_INFO(queue_log(), "{}", rule);
  LOG_INFO(queue_log(), "Adding new job to queue");
  LOG_INFO(queue_log(), "  file_path: {}", file_path);
  LOG_INFO(queue_log(), "  playlist_id: {}", playlist_id);
  LOG_INFO(queue_log(), "  project_id: {}", display(project_id));
  // Null and empty settings both become an empty object, so later code reads one shape.
  const Json settings =
      settings_in && !settings_in->is_null() && !settings_in->empty() ? *settings_in : Json::object();
  LOG_INFO(queue_log(), "  settings: {}", settings.dump());
  // An empty id counts as none. A generated one is "job-" and 12 hex digits, 16 characters in all.
  const std::string job_id =
      job_id_in && !job_id_in->empty() ? *job_id_in : "job-" + uuid4_hex().substr(0, 12);
  LOG_INFO(queue_log(), "  job_id: {}", job_id);

  std::unique_ptr<JobData> job = new_job_record(job_id, file_path, settings, quality_from);
  job->playlist_id = playlist_id;
  job->project_id = project_id;
  store_new(*job);
  // Copied for the log line below, since the record is moved on the next line.
  const std::string file_name = job->file_name;
  insert_in_memory(std::move(job));
  // The rank that order_ assigns is saved, so the place in the queue can be restored after a
  // restart.
  remember_ranks({{job_id, order_.push_back(job_id)}});
  // Wakes a worker waiting in next_job_id, which would otherwise sleep until its wait runs out.
  queue_signal_.cancel();
  LOG_INFO(queue_log(), "Job added to queue: {} - {}", job_id, file_name);
  LOG_INFO(queue_log(), "Queue size: {}", order_.size());
  LOG_INFO(queue_log(), "{}", rule);
  return job_id;
}

// The two writes differ in weight: without the job row the job is refused and the error passed on,
// while a missing stamp only costs a later retry its head start.
void JobQueue::store_new(const JobData& job) {
  LOG_DEBUG(queue_log(), "Saving job to database...");
  try {
    store_.insert(job);
  } catch (const std::exception& e) {
    LOG_ERROR(queue_log(), "Failed to save job to database: {}", e.what());
    throw;
  }
  LOG_DEBUG(queue_log(), "Job saved to database successfully");
  // A retry continues only from a source that is still as it was now.
  if (const auto stamp = stamp_of(platform::path_from_utf8(job.file_path))) {
    try {
      progress_->record_source(job.id, *stamp);
    } catch (const std::exception& e) {
      LOG_WARNING(queue_log(), "Job {}: source not recorded, a retry will start afresh: {}", job.id,
                  e.what());
    }
  }
}

// The pointer is borrowed: retry_job and clear_completed destroy records, so do not hold it across
// a co_await.
JobData* JobQueue::get_job(const std::string& job_id) {
  auto it = index_.find(job_id);
  return it == index_.end() ? nullptr : it->second;
}

// Newest first. Jobs without a creation time come last, and ties keep the order in which they were
// added.
std::vector<const JobData*> JobQueue::get_all_jobs() const {
  std::vector<const JobData*> all;
  all.reserve(jobs_.size());
  for (const auto& job : jobs_) all.push_back(job.get());
  std::stable_sort(all.begin(), all.end(), [](const JobData* a, const JobData* b) {
    // With a time on one side only, that side sorts first; with none on either, neither does,
    // which keeps the comparison a valid ordering.
    if (!a->created_at || !b->created_at) return a->created_at.has_value() && !b->created_at.has_value();
    return *a->created_at > *b->created_at;
  });
  return all;
}

// An unknown id is ignored. If the store throws, memory is already changed but nothing is
// broadcast.
Task<void> JobQueue::update_job(const std::string& job_id, JobUpdate update) {
  JobData* job = get_job(job_id);
  if (job == nullptr) co_return;
  apply_update(*job, update);
  // Its id stays in the FIFO for the worker to skip, but it has no place.
  if (job->status != JobStatus::Queued) order_.stop_waiting(job_id);
  store_.update(job_id, update);

  // A snapshot: the record may change or go while a send waits.
  JobEvent event;
  // Judged by this update, not by the record: a change of percentage alone is Progress, and so is
  // a cancellation.
  event.change = update.status == JobStatus::Complete ? JobEvent::Change::Completed
                 : update.status == JobStatus::Error  ? JobEvent::Change::Failed
                                                      : JobEvent::Change::Progress;
  event.job = *job;
  event.duration = update.duration;
  co_await broadcaster_.broadcast_job(std::move(event));
}

// False when there is nothing to cancel: an unknown job, or one already complete or cancelled. A
// job in Error can still be cancelled.
Task<bool> JobQueue::cancel_job(const std::string& job_id) {
  JobData* job = get_job(job_id);
  if (job == nullptr || job->status == JobStatus::Complete || job->status == JobStatus::Cancelled)
    co_return false;
  JobUpdate update;
  update.status = JobStatus::Cancelled;
  co_await update_job(job_id, std::move(update));
  co_return true;
}

// Creates a new job under a new id and drops the old record from memory. If creation throws, the
// old record is still there to retry again.
std::optional<std::string> JobQueue::retry_job(const std::string& job_id) {
  JobData* old = get_job(job_id);
  if (old == nullptr || (old->status != JobStatus::Error && old->status != JobStatus::Cancelled))
    return std::nullopt;
  std::string new_id;
  if (old->kind == JobKind::ImageSequence) {
    // The same work again: all its settings (the detected sequence, range,
    // colour, layer), its record's quality and its project.
    new_id = create_job(old->file_path, old->playlist_id, old->project_id, old->settings, std::nullopt, old);
  } else {
    // Other kinds are described fully by these four values, so the settings are rebuilt from the
    // record instead of copied.
    const Json settings = {{"preset", or_null(old->preset)},
                           {"crf", or_null(old->crf)},
                           {"maxWidth", or_null(old->max_width)},
                           {"maxHeight", or_null(old->max_height)}};
    new_id = add_job(old->file_path, old->playlist_id, std::nullopt, settings);
  }
  // Comes after creation, because the new job's source stamp must exist to be compared with the
  // old one.
  hand_over_progress(job_id, new_id);
  // The index entry goes before the record it points to; `old` dangles after the next line.
  index_.erase(job_id);
  std::erase_if(jobs_, [&](const std::unique_ptr<JobData>& j) { return j->id == job_id; });
  return new_id;
}

// Progress is reused only if the source has the same stamp as when the old job was created.
// Nothing here fails the retry: on any doubt the new job starts from the beginning.
void JobQueue::hand_over_progress(const std::string& old_id, const std::string& new_id) {
  try {
    const auto earlier = progress_->load(old_id);
    // Without a finished movie or an asset there is nothing worth moving.
    if (!earlier || (earlier->movie_path.empty() && earlier->upload.assets.empty())) return;
    if (!earlier->source) {
      LOG_INFO(queue_log(), "[Job {}] Starting afresh: the source of job {} was not recorded", new_id,
               old_id);
      progress_->forget(old_id);
      return;
    }
    const auto now = progress_->load(new_id);
    // Both size and time must match: 1000 bytes at tick 5 and 1000 bytes at tick 9 count as
    // different. A new job without a stamp fails the test as well.
    if (!now || now->source != earlier->source) {
      LOG_INFO(queue_log(), "[Job {}] The source changed since job {} was created; starting afresh", new_id,
               old_id);
      progress_->forget(old_id);
      return;
    }
    progress_->hand_over(old_id, new_id);
    LOG_INFO(queue_log(), "[Job {}] Continues what job {} achieved", new_id, old_id);
  } catch (const std::exception& e) {
    LOG_WARNING(queue_log(), "[Job {}] Starting afresh: what job {} achieved cannot be read: {}", new_id,
                old_id, e.what());
  }
}

std::size_t JobQueue::clear_completed() {
  std::vector<JobStore::RowFiles> rows;
  try {
    // Read before the deletion below, which removes the rows that name the files. On failure the
    // list stays empty.
    rows = store_.row_files();
  } catch (const StoreError& e) {
    LOG_WARNING(queue_log(), "Working files of cleared jobs are kept: {}", e.what());
  }
  std::size_t removed = 0;
  // The predicate also drops the index entry, while the record and its id still exist.
  std::erase_if(jobs_, [&](const std::unique_ptr<JobData>& job) {
    if (!job->status.finished()) return false;
    index_.erase(job->id);
    ++removed;
    return true;
  });
  store_.delete_finished();
  try {
    // Has to follow delete_finished, as prune removes progress only for ids that are gone from the
    // jobs table.
    progress_->prune();
  } catch (const std::exception& e) {
    LOG_WARNING(queue_log(), "Progress of cleared jobs is kept: {}", e.what());
  }

  // files_in_use runs after the erasure, so only the remaining jobs protect their files. The
  // removal is detached, and the returned count does not wait for it.
  asio::co_spawn(io_, remove_working_files(files_to_clear(rows, files_in_use())), asio::detached);
  return removed;
}

// except_id leaves out one job, so that its own claim on a file does not stop discard_output from
// removing it.
FilesInUse JobQueue::files_in_use(const std::string& except_id) const {
  FilesInUse in_use;
  for (const auto& job : jobs_) {
    if (job->id != except_id) in_use.add(*job);
  }
  return in_use;
}

// The returned tasks touch nothing of the queue: they may outlive it.
Task<void> JobQueue::discard_output(const std::string& job_id, const std::string& path) {
  // Not a coroutine: the files in use are worked out at the call, not when the task is awaited.
  return remove_working_files(files_to_discard(path, files_in_use(job_id)));
}

Task<void> JobQueue::sweep_upload_folder() {
  std::vector<std::string> inputs;
  try {
    for (auto& row : store_.row_files()) inputs.push_back(std::move(row.file_path));
  } catch (const StoreError& e) {
    LOG_WARNING(queue_log(), "Upload folder not swept: {}", e.what());
    std::vector<std::filesystem::path> nothing;
    // Without the list of known inputs no sweep is started; the caller still gets a task it can
    // await.
    return remove_working_files(std::move(nothing));
  }
  return sweep_upload_copies(std::move(inputs));
}

// Waits at most once and may return nothing, so the worker has to call it in a loop. With an empty
// queue and a wait of 500 ms it returns after that time, or sooner when a job is added or a stop
// is requested.
Task<std::optional<std::string>> JobQueue::next_job_id(std::chrono::milliseconds wait) {
  if ((order_.size() == 0 || paused_) && running_) {
    queue_signal_.expires_after(wait);
    boost::system::error_code ec;
    co_await queue_signal_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  // Checked again after the wait, during which a stop or a pause may have come.
  if (!running_ || paused_) co_return std::nullopt;
  // Its stored rank stays: should the service die before the job's status
  // changes, the job is queued again in its place.
  co_return order_.pop_front();
}

}  // namespace vexmoor::jobqueue
