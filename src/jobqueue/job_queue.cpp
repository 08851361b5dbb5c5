#include "jobqueue/job_queue.hpp"

#include <algorithm>
#include <cmath>
#include <memory>

#include "common/blocking.hpp"
#include "common/errors.hpp"
#include "common/log.hpp"
#include "common/uuid.hpp"
#include "common/working_files.hpp"
#include "config/settings.hpp"
#include "jobqueue/logs.hpp"
#include "platform/files.hpp"
#include "transcoder/thumbnail.hpp"
#include "transcoder/video_transcode.hpp"
#include "platform/system.hpp"

namespace vexmoor::jobqueue {
namespace {

constexpr const char* INTERRUPTED_TEXT = "Interrupted: the service stopped while this job was running";

bool is_upload_copy(const std::string& path) {
  return platform::path_from_utf8(path).parent_path().lexically_normal() == upload_folder().lexically_normal();
}

// Files of the upload folder that this instance wrote (their names carry
// its prefix), that `named` (sorted) does not hold and that were last
// written before `started` (later ones belong to requests now running).
Task<void> remove_orphan_uploads(std::vector<std::string> named, std::filesystem::file_time_type started) {
  // The helper owns what it reads: a stop may end this coroutine first.
  const auto owned = std::make_shared<const std::vector<std::string>>(std::move(named));
  const auto list = [started, owned] {
    const std::vector<std::string>& listed = *owned;
    const std::string prefix = upload_name_prefix();
    std::vector<std::filesystem::path> orphans;
    std::error_code ec;
    std::filesystem::directory_iterator entries(upload_folder(), ec);
    for (; !ec && entries != std::filesystem::directory_iterator(); entries.increment(ec)) {
      const auto& entry = *entries;
      std::error_code entry_ec;
      if (!entry.is_regular_file(entry_ec) || !entry.path().filename().string().starts_with(prefix) ||
          std::binary_search(listed.begin(), listed.end(), entry.path().string()))
        continue;
      const auto written = entry.last_write_time(entry_ec);
      if (!entry_ec && written < started) orphans.push_back(entry.path());
    }
    return orphans;
  };
  auto listing = run_blocking(list);
  // Named first: g++ 12 may destroy a temporary made inside a co_await twice.
  std::vector<std::filesystem::path> orphans = co_await std::move(listing);
  co_await remove_working_files(std::move(orphans));
}

// The flag the sequence route sets; the worker takes such a job down the sequence road.
bool is_image_sequence(const JobData& job) {
  if (!job.settings || !job.settings->is_object()) return false;
  const auto flag = job.settings->find("_is_image_sequence");
  return flag != job.settings->end() && flag->is_boolean() && flag->get<bool>();
}

bool is_finished(const std::string& status) {
  return status == status::COMPLETE || status == status::CANCELLED || status == status::ERROR;
}

// What a job that is still to run, or running, reads and writes: its input
// (or upload copy), and the movie and thumbnails it will write under names
// made from the input's stem. Known before the job writes them, so a
// clean-up never takes them from under it (inputs with the same stem, a
// retry of a finished job, share these names).
void name_job_files(std::unordered_set<std::string>& named, const std::string& file_path,
                    const std::optional<std::string>& output_path) {
  named.insert(file_path);
  if (output_path) named.insert(*output_path);
  const std::string movie = transcoder::transcoded_output_path(file_path).string();
  named.insert(movie);
  named.insert(transcoder::default_thumbnail_path(movie));
  named.insert(transcoder::default_thumbnail_path(file_path));
}

// A quality value for a new job: the job's own setting when the key is
// present (null included), else the user's default. Text and integers are
// what the row can hold; anything else is refused.
std::optional<std::string> text_value(const Json& value, const char* key) {
  if (value.is_null()) return std::nullopt;
  if (value.is_string()) return value.get<std::string>();
  throw InvalidValueFailure(fmt::format("Invalid {}: {}", key, value.dump()));
}

std::optional<std::int64_t> integer_value(const Json& value, const char* key) {
  if (value.is_null()) return std::nullopt;
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_float()) {
    // Only whole numbers inside the 64-bit range convert (beyond it the cast is undefined).
    const double number = value.get<double>();
    if (number == std::trunc(number) && number >= -0x1p63 && number < 0x1p63)
      return static_cast<std::int64_t>(number);
  }
  throw InvalidValueFailure(fmt::format("Invalid {}: {}", key, value.dump()));
}

const Json& setting_or(const Json& settings, const char* key, const Json& fallback) {
  auto it = settings.find(key);
  return it != settings.end() ? *it : fallback;
}

std::string display(const std::optional<std::string>& value) {
  return value.value_or("None");
}
template <class T>
std::string display(const std::optional<T>& value) {
  return value ? fmt::format("{}", *value) : "None";
}

Json or_null(const std::optional<std::string>& v) {
  return v ? Json(*v) : Json(nullptr);
}
Json or_null(const std::optional<double>& v) {
  return v ? Json(*v) : Json(nullptr);
}
Json or_null(const std::optional<std::int64_t>& v) {
  return v ? Json(*v) : Json(nullptr);
}

}  // namespace

std::string format_duration(double seconds) {
  if (seconds < 1) return fmt::format("{:.0f}ms", seconds * 1000);
  if (seconds < 60) return fmt::format("{:.2f}s", seconds);
  const auto minutes = static_cast<long long>(seconds / 60);
  return fmt::format("{}m {:.1f}s", minutes, std::fmod(seconds, 60.0));
}

std::string format_size(std::int64_t bytes) {
  if (bytes < 1024) return fmt::format("{} B", bytes);
  if (bytes < 1024 * 1024) return fmt::format("{:.1f} KB", static_cast<double>(bytes) / 1024);
  if (bytes < 1024LL * 1024 * 1024)
    return fmt::format("{:.1f} MB", static_cast<double>(bytes) / (1024 * 1024));
  return fmt::format("{:.2f} GB", static_cast<double>(bytes) / (1024.0 * 1024 * 1024));
}

JobQueue::JobQueue(asio::io_context& io, const std::filesystem::path& db_path, Broadcaster& broadcaster)
    : io_(io),
      store_(db_path),
      progress_(std::make_shared<JobProgressStore>(db_path)),
      state_(db_path),
      broadcaster_(broadcaster),
      queue_signal_(io),
      worker_done_(io) {}

JobQueue::~JobQueue() = default;

void JobQueue::start() {
  LOG_INFO(queue_log(), "Starting job queue...");
  running_ = true;
  stop_source_ = std::stop_source();
  restore_queue_state(load_jobs());
  if (worker_) {
    worker_running_ = true;
    asio::co_spawn(
        io_,
        [this]() -> Task<void> {
          try {
            co_await worker_(*this);
          } catch (const std::exception& e) {
            LOG_ERROR(queue_log(), "Worker stopped by an error: {}", e.what());
          }
          worker_running_ = false;
          worker_done_.cancel();
        },
        asio::detached);
  }
  LOG_INFO(queue_log(), "Job queue started successfully");
}

Task<void> JobQueue::stop() {
  LOG_INFO(queue_log(), "Stopping job queue...");
  running_ = false;
  stopping_ = true;
  stop_source_.request_stop();
  queue_signal_.cancel();
  while (worker_running_) {
    worker_done_.expires_after(std::chrono::hours(24));
    boost::system::error_code ec;
    co_await worker_done_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  LOG_INFO(queue_log(), "Job queue stopped");
}

std::vector<std::string> JobQueue::load_jobs() {
  LOG_INFO(queue_log(), "Loading pending jobs from database...");
  std::size_t loaded = 0;
  std::vector<std::string> requeued;
  std::vector<std::string> interrupted;
  try {
    store_.load_unfinished([&](JobData job) {
      ++loaded;
      LOG_DEBUG(queue_log(), "Loaded job: {} - {} (status: {})", job.id, job.file_name, job.status);
      const bool queued = job.status == status::QUEUED;
      const std::string id = job.id;
      if (job.status == status::TRANSCODING || job.status == status::UPLOADING) interrupted.push_back(id);
      insert_in_memory(std::make_unique<JobData>(std::move(job)));
      if (queued) {
        requeued.push_back(id);
        LOG_DEBUG(queue_log(), "Re-queued job: {}", id);
      }
    });
    LOG_INFO(queue_log(), "Loaded {} pending jobs from database", loaded);
  } catch (const std::exception& e) {
    LOG_ERROR(queue_log(), "Failed to load jobs from database: {}", e.what());
  }
  // Nothing runs such a job any more: it fails visibly, so a retry can run it.
  for (const std::string& id : interrupted) {
    JobUpdate failed;
    failed.status = status::ERROR;
    failed.error = INTERRUPTED_TEXT;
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
                              const std::optional<std::string>& project_id, const std::optional<Json>& settings,
                              const std::optional<std::string>& job_id) {
  return create_job(file_path, playlist_id, project_id, settings, job_id, nullptr);
}

std::string JobQueue::create_job(const std::string& file_path, const std::string& playlist_id,
                                 const std::optional<std::string>& project_id,
                                 const std::optional<Json>& settings_in,
                                 const std::optional<std::string>& job_id_in, const JobData* quality_of) {
  // A stopping service would abandon the job at once; the client is told.
  if (stopping_) throw ServiceStopping();
  const std::string rule(50, '=');
  LOG_INFO(queue_log(), "{}", rule);
  LOG_INFO(queue_log(), "Adding new job to queue");
  LOG_INFO(queue_log(), "  file_path: {}", file_path);
  LOG_INFO(queue_log(), "  playlist_id: {}", playlist_id);
  LOG_INFO(queue_log(), "  project_id: {}", display(project_id));
  const Json settings =
      settings_in && !settings_in->is_null() && !settings_in->empty() ? *settings_in : Json::object();
  LOG_INFO(queue_log(), "  settings: {}", settings.dump());

  const auto& defaults = config::get_settings().quality;
  const std::string job_id =
      job_id_in && !job_id_in->empty() ? *job_id_in : "job-" + uuid4_hex().substr(0, 12);
  LOG_INFO(queue_log(), "  job_id: {}", job_id);

  const std::string file_name = platform::path_from_utf8(file_path).filename().string();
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
  job->playlist_id = playlist_id;
  job->project_id = project_id;
  if (quality_of != nullptr) {
    job->preset = quality_of->preset;
    job->crf = quality_of->crf;
    job->max_width = quality_of->max_width;
    job->max_height = quality_of->max_height;
  } else {
    job->preset = text_value(setting_or(settings, "preset", defaults.preset), "preset");
    job->crf = integer_value(setting_or(settings, "crf", defaults.crf), "crf");
    job->max_width = integer_value(setting_or(settings, "maxWidth", defaults.max_width), "maxWidth");
    job->max_height = integer_value(setting_or(settings, "maxHeight", defaults.max_height), "maxHeight");
  }
  job->created_at = utc_now();
  job->settings = settings;
  LOG_INFO(queue_log(), "  preset: {}, crf: {}", display(job->preset), display(job->crf));
  LOG_INFO(queue_log(), "  max_width: {}, max_height: {}", display(job->max_width), display(job->max_height));

  LOG_DEBUG(queue_log(), "Saving job to database...");
  try {
    store_.insert(*job);
  } catch (const std::exception& e) {
    LOG_ERROR(queue_log(), "Failed to save job to database: {}", e.what());
    throw;
  }
  LOG_DEBUG(queue_log(), "Job saved to database successfully");
  // A retry continues only from a source that is still as it was now.
  if (const auto stamp = stamp_of(platform::path_from_utf8(file_path))) {
    try {
      progress_->record_source(job_id, *stamp);
    } catch (const std::exception& e) {
      LOG_WARNING(queue_log(), "Job {}: source not recorded, a retry will start afresh: {}", job_id, e.what());
    }
  }

  insert_in_memory(std::move(job));
  remember_ranks({{job_id, order_.push_back(job_id)}});
  queue_signal_.cancel();
  LOG_INFO(queue_log(), "Job added to queue: {} - {}", job_id, file_name);
  LOG_INFO(queue_log(), "Queue size: {}", order_.size());
  LOG_INFO(queue_log(), "{}", rule);
  return job_id;
}

JobData* JobQueue::get_job(const std::string& job_id) {
  auto it = index_.find(job_id);
  return it == index_.end() ? nullptr : it->second;
}

std::vector<const JobData*> JobQueue::get_all_jobs() const {
  std::vector<const JobData*> all;
  all.reserve(jobs_.size());
  for (const auto& job : jobs_) all.push_back(job.get());
  std::stable_sort(all.begin(), all.end(), [](const JobData* a, const JobData* b) {
    if (!a->created_at || !b->created_at) return a->created_at.has_value() && !b->created_at.has_value();
    return *a->created_at > *b->created_at;
  });
  return all;
}

Task<void> JobQueue::update_job(const std::string& job_id, JobUpdate update) {
  JobData* job = get_job(job_id);
  if (job == nullptr) co_return;
  apply_update(*job, update);
  // Its id stays in the FIFO for the worker to skip, but it has no place.
  if (job->status != status::QUEUED) order_.stop_waiting(job_id);
  store_.update(job_id, update);

  // Take the values now: the record may change or go while a send waits.
  if (update.status && *update.status == status::COMPLETE) {
    Json extra = {{"duration", update.duration ? Json(*update.duration) : Json(nullptr)},
                  {"outputSize", or_null(job->output_size)}};
    co_await broadcaster_.broadcast_complete(job_id, or_null(job->media_id), std::move(extra));
  } else if (update.status && *update.status == status::ERROR) {
    const std::string error = job->error && !job->error->empty() ? *job->error : "Unknown error";
    co_await broadcaster_.broadcast_error(job_id, error);
  } else {
    Json extra = {{"stage", job->stage},
                  {"fps", or_null(job->fps)},
                  {"eta", or_null(job->eta)},
                  {"overallProgress", job->overall.percent},
                  {"overallEta", or_null(job->overall.eta)}};
    co_await broadcaster_.broadcast_progress(job_id, job->status, job->progress, std::move(extra));
  }
}

Task<bool> JobQueue::cancel_job(const std::string& job_id) {
  JobData* job = get_job(job_id);
  if (job == nullptr || job->status == status::COMPLETE || job->status == status::CANCELLED) co_return false;
  JobUpdate update;
  update.status = status::CANCELLED;
  co_await update_job(job_id, std::move(update));
  co_return true;
}

std::optional<std::string> JobQueue::retry_job(const std::string& job_id) {
  JobData* old = get_job(job_id);
  if (old == nullptr || (old->status != status::ERROR && old->status != status::CANCELLED))
    return std::nullopt;
  std::string new_id;
  if (is_image_sequence(*old)) {
    // The same work again: all its settings (the detected sequence, range,
    // colour, layer), its record's quality and its project.
    new_id = create_job(old->file_path, old->playlist_id, old->project_id, old->settings, std::nullopt, old);
  } else {
    const Json settings = {{"preset", or_null(old->preset)},
                           {"crf", or_null(old->crf)},
                           {"maxWidth", or_null(old->max_width)},
                           {"maxHeight", or_null(old->max_height)}};
    new_id = add_job(old->file_path, old->playlist_id, std::nullopt, settings);
  }
  hand_over_progress(job_id, new_id);
  index_.erase(job_id);
  std::erase_if(jobs_, [&](const std::unique_ptr<JobData>& j) { return j->id == job_id; });
  return new_id;
}

void JobQueue::hand_over_progress(const std::string& old_id, const std::string& new_id) {
  try {
    const auto earlier = progress_->load(old_id);
    if (!earlier || (earlier->movie_path.empty() && earlier->upload.assets.empty())) return;
    if (!earlier->source) {
      LOG_INFO(queue_log(), "[Job {}] Starting afresh: the source of job {} was not recorded", new_id, old_id);
      progress_->forget(old_id);
      return;
    }
    const auto now = progress_->load(new_id);
    if (!now || now->source != earlier->source) {
      LOG_INFO(queue_log(), "[Job {}] The source changed since job {} was created; starting afresh", new_id, old_id);
      progress_->forget(old_id);
      return;
    }
    progress_->hand_over(old_id, new_id);
    LOG_INFO(queue_log(), "[Job {}] Continues what job {} achieved", new_id, old_id);
  } catch (const std::exception& e) {
    LOG_WARNING(queue_log(), "[Job {}] Starting afresh: what job {} achieved cannot be read: {}", new_id, old_id,
                e.what());
  }
}

std::size_t JobQueue::clear_completed() {
  std::vector<JobStore::RowFiles> rows;
  try {
    rows = store_.row_files();
  } catch (const StoreError& e) {
    LOG_WARNING(queue_log(), "Working files of cleared jobs are kept: {}", e.what());
  }
  std::size_t removed = 0;
  std::erase_if(jobs_, [&](const std::unique_ptr<JobData>& job) {
    if (!is_finished(job->status)) return false;
    index_.erase(job->id);
    ++removed;
    return true;
  });
  store_.delete_finished();
  try {
    progress_->prune();
  } catch (const std::exception& e) {
    LOG_WARNING(queue_log(), "Progress of cleared jobs is kept: {}", e.what());
  }

  // Only what the service made in its own folders goes: its copies of
  // uploaded files and its transcoded movies. Files the user gave by path,
  // and movies written beside a sequence's frames, are the user's.
  std::unordered_set<std::string> named = paths_named_by_jobs();
  for (const auto& row : rows) {
    if (!row.finished) name_job_files(named, row.file_path, row.output_path);
  }
  std::vector<std::filesystem::path> doomed;
  const auto doom = [&](const std::string& path) {
    if (named.insert(path).second) doomed.push_back(platform::path_from_utf8(path));
  };
  for (const auto& row : rows) {
    if (!row.finished) continue;
    if (is_upload_copy(row.file_path)) doom(row.file_path);
    if (row.output_path && *row.output_path == transcoder::transcoded_output_path(row.file_path).string())
      doom(*row.output_path);
  }
  asio::co_spawn(io_, remove_working_files(std::move(doomed)), asio::detached);
  return removed;
}

std::unordered_set<std::string> JobQueue::paths_named_by_jobs(const std::string& except_id) const {
  std::unordered_set<std::string> named;
  for (const auto& job : jobs_) {
    if (job->id == except_id) continue;
    if (is_finished(job->status)) {
      named.insert(job->file_path);
      if (job->output_path) named.insert(*job->output_path);
    } else {
      name_job_files(named, job->file_path, job->output_path);
    }
  }
  return named;
}

// The returned tasks touch nothing of the queue: they may outlive it.
Task<void> JobQueue::discard_output(const std::string& job_id, const std::string& path) {
  std::vector<std::filesystem::path> doomed;
  if (!path.empty() && !paths_named_by_jobs(job_id).contains(path)) doomed.push_back(platform::path_from_utf8(path));
  return remove_working_files(std::move(doomed));
}

Task<void> JobQueue::sweep_upload_folder() {
  std::vector<std::string> named;
  try {
    for (auto& row : store_.row_files()) named.push_back(std::move(row.file_path));
  } catch (const StoreError& e) {
    LOG_WARNING(queue_log(), "Upload folder not swept: {}", e.what());
    std::vector<std::filesystem::path> nothing;
    return remove_working_files(std::move(nothing));
  }
  std::sort(named.begin(), named.end());
  const auto started = std::filesystem::file_time_type::clock::now();
  return remove_orphan_uploads(std::move(named), started);
}

Task<std::optional<std::string>> JobQueue::next_job_id(std::chrono::milliseconds wait) {
  if ((order_.size() == 0 || paused_) && running_) {
    queue_signal_.expires_after(wait);
    boost::system::error_code ec;
    co_await queue_signal_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  if (!running_ || paused_) co_return std::nullopt;
  // Its stored rank stays: should the service die before the job's status
  // changes, the job is queued again in its place.
  co_return order_.pop_front();
}

}  // namespace vexmoor::jobqueue
