#include "jobqueue/job_worker.hpp"

#include <cxxabi.h>

#include <deque>
#include <filesystem>
#include <memory>
#include <typeinfo>

#include <fmt/format.h>
#include <boost/asio/steady_timer.hpp>

#include "common/errors.hpp"
#include "common/log.hpp"
#include "jobqueue/estimate_feed.hpp"
#include "jobqueue/job_estimate.hpp"
#include "jobqueue/logs.hpp"
#include "transcoder/ffmpeg_tools.hpp"
#include "transcoder/movie_check.hpp"
#include "transcoder/probe.hpp"
#include "transcoder/process.hpp"
#include "transcoder/video_transcode.hpp"
#include "uploader/http_client.hpp"
#include "uploader/media_upload.hpp"
#include "platform/system.hpp"

namespace vexmoor::jobqueue {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const std::string RULE(60, '=');
const std::string SOURCE_CHANGED = "The source file changed while the job was running";
constexpr std::chrono::milliseconds NEXT_JOB_WAIT{1000};
constexpr std::chrono::milliseconds RELAY_POLL{200};
constexpr std::chrono::milliseconds RELAY_DRAIN{2000};
constexpr std::chrono::seconds CHILD_STOP_GRACE{5};

// Thrown inside the worker once the queue is stopping: the job in hand is
// abandoned, nothing more is recorded for it.
struct WorkerStopped {};

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

template <class T>
std::string or_none(const std::optional<T>& value) {
  return value ? fmt::format("{}", *value) : "None";
}

std::string type_name(const std::exception& e) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> name(
      abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status), std::free);
  return status == 0 && name ? name.get() : typeid(e).name();
}

bool is_sequence_job(const JobData& job) {
  if (!job.settings || !job.settings->is_object()) return false;
  const auto flag = job.settings->find("_is_image_sequence");
  return flag != job.settings->end() && flag->is_boolean() && flag->get<bool>();
}

struct Report {
  int percent;
  double fps;
  std::string eta;
};

// The per-job FIFO between the transcoder's progress callback and the task
// that applies the reports to the job record.
struct ProgressRelay {
  explicit ProgressRelay(asio::io_context& io) : wake(io), ended_signal(io) {}
  std::deque<Report> fifo;
  bool transcoding_done = false;
  bool cancelled = false;
  bool ended = false;
  asio::steady_timer wake;
  asio::steady_timer ended_signal;
};

Task<void> process_progress_updates(JobQueue& queue, std::string job_id, std::shared_ptr<ProgressRelay> relay,
                                    std::shared_ptr<EstimateFeed> feed) {
  while (!(relay->transcoding_done && relay->fifo.empty()) && !relay->cancelled) {
    if (relay->fifo.empty()) {
      relay->wake.expires_after(RELAY_POLL);
      boost::system::error_code ec;
      co_await relay->wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    const Report report = std::move(relay->fifo.front());
    relay->fifo.pop_front();
    JobUpdate update;
    update.progress = report.percent;
    update.fps = report.fps;
    update.eta = report.eta;
    feed->estimate.transcode_progress(report.percent, Clock::now());
    update.overall = feed->take();
    try {
      co_await queue.update_job(job_id, std::move(update));
    } catch (const std::exception& e) {
      LOG_ERROR(queue_log(), "[Job {}] Progress update error: {}", job_id, e.what());
    }
  }
  relay->ended = true;
  relay->ended_signal.cancel();
}

Task<void> apply_upload_progress(JobQueue& queue, std::string job_id, JobUpdate change) {
  try {
    co_await queue.update_job(job_id, std::move(change));
  } catch (const std::exception& e) {
    LOG_ERROR(queue_log(), "[Job {}] Upload progress update error: {}", job_id, e.what());
  }
}

class JobRun {
 public:
  // `transfer_rate`: bytes per second the last job sent, kept for the next.
  JobRun(asio::io_context& io, JobQueue& queue, const WorkerOptions& options, std::string job_id,
         std::optional<double>& transfer_rate)
      : io_(io),
        queue_(queue),
        options_(options),
        job_id_(std::move(job_id)),
        stop_(queue.stop_token()),
        transfer_rate_(transfer_rate) {}

  Task<void> process();
  Task<void> record_failure(const std::string& message, const std::string& trace);

 private:
  void check_stop() const {
    if (stop_.stop_requested()) throw WorkerStopped{};
  }
  JobData& job() {
    JobData* found = queue_.get_job(job_id_);
    if (found == nullptr) throw RuntimeFailure("Job " + job_id_ + " is no longer in the queue");
    return *found;
  }
  Task<void> update(JobUpdate update) {
    co_await queue_.update_job(job_id_, std::move(update));
    check_stop();
  }
  Task<std::string> transcode_video(const JobData& job, const transcoder::ProgressCallback& callback);
  std::optional<JobProgress> load_progress();
  Task<std::string> reusable_movie(const JobData& job, const JobProgress& earlier, const std::string& key);
  void record_movie(const std::string& path, const std::string& key);
  std::optional<SourceStamp> source_stamp(const std::string& original, bool is_sequence,
                                         const std::optional<SourceStamp>& frame);
  uploader::UploadContinuation continuation(const std::optional<JobProgress>& earlier, const std::string& original,
                                            const std::optional<SourceStamp>& stamp);
  void forget_progress();
  Task<void> drain_relay(std::shared_ptr<ProgressRelay> relay);

  asio::io_context& io_;
  JobQueue& queue_;
  const WorkerOptions& options_;
  std::string job_id_;
  std::stop_token stop_;
  Clock::time_point job_start_ = Clock::now();
  int last_logged_progress_ = 0;
  std::optional<double>& transfer_rate_;
  std::shared_ptr<EstimateFeed> feed_;
};

Task<std::string> JobRun::transcode_video(const JobData& job, const transcoder::ProgressCallback& callback) {
  LOG_DEBUG(queue_log(), "[Job {}] Calling transcode_file...", job_id_);
  transcoder::TranscodeOptions options;
  options.preset = job.preset.value_or("medium");
  if (job.crf) options.crf = static_cast<int>(*job.crf);
  options.max_width = static_cast<int>(job.max_width.value_or(1920));
  options.max_height = static_cast<int>(job.max_height.value_or(1080));
  options.progress_callback = callback;
  const std::string input = job.file_path;

  std::optional<std::string> gpu_error;
  try {
    transcoder::TranscodeOptions first = options;
    std::string first_input = input;
    co_return co_await transcoder::transcode_file(io_, std::move(first_input), std::move(first));
  } catch (const RuntimeFailure& e) {
    gpu_error = e.what();
  }
  check_stop();
  LOG_WARNING(queue_log(), "[Job {}] Hardware encoding failed: {}", job_id_, *gpu_error);
  LOG_WARNING(queue_log(), "[Job {}] Retrying with CPU (libx264) encoding...", job_id_);
  options.force_cpu = true;
  std::string retry_input = input;
  std::string output = co_await transcoder::transcode_file(io_, std::move(retry_input), std::move(options));
  LOG_INFO(queue_log(), "[Job {}] CPU encoding succeeded after hardware failure", job_id_);
  co_return output;
}

// What a movie is made with: the same source with the same values makes
// the same movie.
std::string movie_key(const JobData& job) {
  return fmt::format("{}|{}|{}|{}", job.preset.value_or(""), job.crf ? fmt::format("{}", *job.crf) : "",
                     job.max_width ? fmt::format("{}", *job.max_width) : "",
                     job.max_height ? fmt::format("{}", *job.max_height) : "");
}

std::optional<JobProgress> JobRun::load_progress() {
  try {
    return queue_.progress_store()->load(job_id_);
  } catch (const std::exception& e) {
    LOG_WARNING(queue_log(), "[Job {}] Starting afresh: earlier progress cannot be read: {}", job_id_, e.what());
    return std::nullopt;
  }
}

// The key a finished movie is recorded under: what it was made with, and
// the file's size and modification time. Jobs of the same source write the
// same path, so a later job's movie (other sizes, other quality) can stand
// where this job's was; the stamp tells them apart. Empty when the file
// cannot be looked at.
std::string recorded_movie_key(const std::string& path, const std::string& key) {
  std::error_code ec;
  const fs::path movie = platform::path_from_utf8(path);
  const auto size = fs::file_size(movie, ec);
  if (ec) return {};
  const auto modified = fs::last_write_time(movie, ec);
  if (ec) return {};
  return fmt::format("{}|{}@{}", key, size, modified.time_since_epoch().count());
}

// The movie an earlier attempt finished, when it was made with the same
// values, is still the file that attempt wrote and still passes the check
// every new movie must pass; else empty.
Task<std::string> JobRun::reusable_movie(const JobData& job, const JobProgress& earlier, const std::string& key) {
  std::error_code ec;
  if (earlier.movie_path.empty() || !fs::is_regular_file(platform::path_from_utf8(earlier.movie_path), ec))
    co_return std::string();
  if (earlier.movie_key != recorded_movie_key(earlier.movie_path, key)) {
    LOG_INFO(queue_log(), "[Job {}] Encoding again: the earlier movie was made otherwise or was replaced",
             job_id_);
    co_return std::string();
  }
  try {
    const transcoder::MediaMetadata source = co_await transcoder::get_media_metadata(io_, job.file_path);
    co_await transcoder::check_transcoded_movie(io_, earlier.movie_path, source.duration, source.fps);
  } catch (const std::exception& e) {
    LOG_INFO(queue_log(), "[Job {}] Encoding again: the earlier movie does not pass: {}", job_id_, e.what());
    co_return std::string();
  }
  LOG_INFO(queue_log(), "[Job {}] Reusing the movie of an earlier attempt: {}", job_id_, earlier.movie_path);
  co_return earlier.movie_path;
}

void JobRun::record_movie(const std::string& path, const std::string& key) {
  try {
    queue_.progress_store()->record_movie(job_id_, path, recorded_movie_key(path, key));
  } catch (const std::exception& e) {
    LOG_WARNING(queue_log(), "[Job {}] Movie not recorded, a retry will encode again: {}", job_id_, e.what());
  }
}

void check_unchanged(const std::string& file, const SourceStamp& stamp) {
  if (stamp_of(platform::path_from_utf8(file)) != stamp) throw RuntimeFailure(SOURCE_CHANGED);
}

// What is uploaded must be what the job was created with: the stamp the
// source had then, or at the latest the one it has now, before its upload
// starts. A sequence sends one frame: its stamp from before the frames were
// read (what the job was created with may be their folder). Nothing when
// the record cannot be read.
std::optional<SourceStamp> JobRun::source_stamp(const std::string& original, bool is_sequence,
                                                const std::optional<SourceStamp>& frame) {
  if (is_sequence) return frame ? frame : stamp_of(platform::path_from_utf8(original));
  std::optional<JobProgress> kept;
  try {
    kept = queue_.progress_store()->load(job_id_);
  } catch (const std::exception& e) {
    LOG_WARNING(queue_log(), "[Job {}] Source not checked: {}", job_id_, e.what());
    return std::nullopt;
  }
  if (kept && kept->source) return kept->source;
  return stamp_of(platform::path_from_utf8(original));
}

// The earlier attempt's upload, and the hooks of this one: the source is
// checked again before each asset is confirmed (a file rewritten in place
// while its parts go would otherwise be delivered half old, half new), and
// the bytes that really move feed the estimate.
uploader::UploadContinuation JobRun::continuation(const std::optional<JobProgress>& earlier,
                                                  const std::string& original,
                                                  const std::optional<SourceStamp>& stamp) {
  uploader::UploadContinuation continuation;
  if (earlier) continuation.previous = earlier->upload;
  continuation.journal = make_upload_journal(queue_.progress_store(), job_id_);
  if (stamp) {
    continuation.before_confirm = [original, stamp = *stamp](uploader::AssetCategory, const std::string&) {
      check_unchanged(original, stamp);
    };
  }
  continuation.on_bytes = [feed = feed_](const uploader::TransferBytes& bytes) {
    feed->estimate.upload_bytes(bytes.stage, bytes.file_size, bytes.stored, bytes.moved, Clock::now());
  };
  return continuation;
}

void JobRun::forget_progress() {
  try {
    queue_.progress_store()->forget(job_id_);
  } catch (const std::exception& e) {
    LOG_WARNING(queue_log(), "[Job {}] Progress record kept: {}", job_id_, e.what());
  }
}

Task<void> JobRun::drain_relay(std::shared_ptr<ProgressRelay> relay) {
  const auto deadline = Clock::now() + RELAY_DRAIN;
  while (!relay->ended && Clock::now() < deadline) {
    relay->ended_signal.expires_at(deadline);
    boost::system::error_code ec;
    co_await relay->ended_signal.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  if (relay->ended) co_return;
  relay->cancelled = true;
  relay->wake.cancel();
  while (!relay->ended) {
    relay->ended_signal.expires_after(std::chrono::hours(1));
    boost::system::error_code ec;
    co_await relay->ended_signal.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

Task<void> JobRun::process() {
  {
    const JobData& job = this->job();
    LOG_INFO(queue_log(), "{}", RULE);
    LOG_INFO(queue_log(), "[Job {}] STARTING JOB PROCESSING", job_id_);
    LOG_INFO(queue_log(), "[Job {}] File: {}", job_id_, job.file_name);
    LOG_INFO(queue_log(), "[Job {}] Path: {}", job_id_, job.file_path);
    LOG_INFO(queue_log(), "[Job {}] Size: {}", job_id_, format_size(job.file_size));
    LOG_INFO(queue_log(), "[Job {}] Playlist: {}", job_id_, job.playlist_id);
    LOG_INFO(queue_log(), "[Job {}] Project: {}", job_id_, or_none(job.project_id));
    LOG_INFO(queue_log(), "[Job {}] Preset: {}, CRF: {}", job_id_, or_none(job.preset), or_none(job.crf));
    LOG_INFO(queue_log(), "[Job {}] Max resolution: {}x{}", job_id_, or_none(job.max_width),
             or_none(job.max_height));
    LOG_INFO(queue_log(), "{}", RULE);
    std::error_code ec;
    if (!fs::exists(platform::path_from_utf8(job.file_path), ec))
      throw FileNotFoundFailure("Input file not found: " + job.file_path);
    // A named pipe or a device would hold ffprobe (and the one worker) forever.
    if (!is_sequence_job(job) && !fs::is_regular_file(platform::path_from_utf8(job.file_path), ec))
      throw FileNotFoundFailure("Input is not a regular file: " + job.file_path);
  }

  const auto verify_timeout = transcoder::VERIFY_TIMEOUT;
  const transcoder::FfmpegVerification ffmpeg = co_await transcoder::verify_ffmpeg(io_, verify_timeout);
  check_stop();
  if (!ffmpeg.working) {
    const std::string error = ffmpeg.error.value_or("FFmpeg is not working");
    LOG_ERROR(queue_log(), "[Job {}] FFmpeg verification failed: {}", job_id_, error);
    throw RuntimeFailure("FFmpeg error: " + error);
  }
  LOG_INFO(queue_log(), "[Job {}] FFmpeg verified: {}", job_id_, ffmpeg.version.value_or("OK"));
  // The check can take seconds: a cancel meanwhile must stand.
  if (const JobData* current = queue_.get_job(job_id_);
      current == nullptr || current->status == status::CANCELLED) {
    LOG_INFO(queue_log(), "[Job {}] Job was cancelled before transcoding started", job_id_);
    co_return;
  }

  // A folder's size says nothing of the frame that will be sent for it.
  std::error_code source_ec;
  const std::int64_t source_bytes =
      fs::is_regular_file(platform::path_from_utf8(job().file_path), source_ec) ? job().file_size : 0;
  feed_ = std::make_shared<EstimateFeed>(io_, JobEstimate(source_bytes, transfer_rate_, job_start_));
  JobUpdate transcoding;
  transcoding.status = status::TRANSCODING;
  transcoding.stage = stage::TRANSCODING;
  transcoding.started_at = utc_now();
  transcoding.overall = feed_->take();
  co_await update(std::move(transcoding));
  EstimateTicker ticker(io_, queue_, job_id_, feed_);

  const auto transcode_start = Clock::now();
  LOG_INFO(queue_log(), "[Job {}] Starting transcoding...", job_id_);
  const JobData snapshot = job();
  const Json settings =
      snapshot.settings && snapshot.settings->is_object() ? *snapshot.settings : Json::object();
  const bool is_sequence = is_sequence_job(snapshot);

  auto relay = std::make_shared<ProgressRelay>(io_);
  last_logged_progress_ = 0;
  asio::co_spawn(io_, process_progress_updates(queue_, job_id_, relay, feed_), asio::detached);
  transcoder::ProgressCallback callback = [this, relay](int p, double fps, const std::string& eta) {
    try {
      relay->fifo.push_back({p, fps, eta});
      relay->wake.cancel();
      if (p >= last_logged_progress_ + 25) {
        LOG_INFO(queue_log(), "[Job {}] Transcoding progress: {}% (FPS: {}, ETA: {})", job_id_, p, fps, eta);
        last_logged_progress_ = p;
      }
    } catch (const std::exception& e) {
      LOG_ERROR(queue_log(), "[Job {}] Progress queue error: {}", job_id_, e.what());
    }
  };

  std::string output_path;
  std::optional<std::string> original_path;
  std::optional<SourceStamp> original_stamp;
  std::exception_ptr transcode_failure;
  const std::optional<JobProgress> earlier = load_progress();
  const std::string key = movie_key(snapshot);
  try {
    if (!is_sequence && earlier) {
      auto reusing = reusable_movie(snapshot, *earlier, key);
      output_path = co_await std::move(reusing);
    }
    if (!output_path.empty()) {
      // Nothing to encode: the transcode stage ends at once.
      callback(100, 0.0, "00:00");
    } else if (is_sequence) {
      if (!options_.sequence_transcoder) throw RuntimeFailure("Image sequence transcoding is not available");
      const auto& sequence_road = options_.sequence_transcoder;
      const auto abandoned = [this] {
        const JobData* current = queue_.get_job(job_id_);
        return stop_.stop_requested() || current == nullptr || current->status == status::CANCELLED;
      };
      SequenceOutput made = co_await sequence_road(snapshot, settings, callback, abandoned);
      output_path = std::move(made.output_path);
      original_path = std::move(made.original_path);
      original_stamp = made.original_stamp;
    } else {
      output_path = co_await transcode_video(snapshot, callback);
      record_movie(output_path, key);
    }
  } catch (...) {
    transcode_failure = std::current_exception();
  }
  relay->transcoding_done = true;
  relay->wake.cancel();
  check_stop();
  if (transcode_failure) {
    // A cancel can end the work early (a sequence's frame links): not a failure.
    if (const JobData* current = queue_.get_job(job_id_);
        is_sequence && (current == nullptr || current->status == status::CANCELLED)) {
      LOG_INFO(queue_log(), "[Job {}] Job was cancelled during transcoding", job_id_);
      co_return;
    }
    try {
      std::rethrow_exception(transcode_failure);
    } catch (const std::exception& e) {
      LOG_ERROR(queue_log(), "[Job {}] Transcoding failed: {}", job_id_, e.what());
      LOG_ERROR(queue_log(), "{}", type_name(e));
      throw;
    }
  }

  LOG_INFO(queue_log(), "[Job {}] Transcoding returned output: {}", job_id_, output_path);
  co_await drain_relay(relay);
  check_stop();
  LOG_INFO(queue_log(), "[Job {}] Transcoding complete!", job_id_);
  LOG_INFO(queue_log(), "[Job {}] Transcode time: {}", job_id_, format_duration(seconds_since(transcode_start)));
  const double transcode_seconds = seconds_since(transcode_start);

  const JobData* current = queue_.get_job(job_id_);
  if (current == nullptr || current->status == status::CANCELLED) {
    LOG_INFO(queue_log(), "[Job {}] Job was cancelled during transcoding", job_id_);
    co_await queue_.discard_output(job_id_, output_path);
    co_return;
  }

  std::error_code ec;
  std::int64_t output_size = 0;
  if (!output_path.empty() && fs::is_regular_file(platform::path_from_utf8(output_path), ec)) {
    output_size = static_cast<std::int64_t>(fs::file_size(platform::path_from_utf8(output_path), ec));
    if (ec) output_size = 0;
  }
  const double ratio = output_size > 0 ? static_cast<double>(current->file_size) / output_size : 0.0;
  LOG_INFO(queue_log(), "[Job {}] Input size:  {}", job_id_, format_size(current->file_size));
  LOG_INFO(queue_log(), "[Job {}] Output size: {}", job_id_, format_size(output_size));
  LOG_INFO(queue_log(), "[Job {}] Compression ratio: {:.1f}x", job_id_, ratio);

  if (original_path) {
    std::error_code frame_ec;
    const auto frame_bytes = fs::file_size(platform::path_from_utf8(*original_path), frame_ec);
    if (!frame_ec) feed_->estimate.source_known(static_cast<std::int64_t>(frame_bytes), Clock::now());
  }
  feed_->estimate.transcode_done(output_size, Clock::now());
  feed_->estimate.upload_progress(stage::UPLOADING_ORIGINAL, 0, Clock::now());
  JobUpdate uploading;
  uploading.output_path = output_path;
  uploading.output_size = output_size;
  uploading.status = status::UPLOADING;
  uploading.stage = stage::UPLOADING_ORIGINAL;
  uploading.progress = 50;
  uploading.overall = feed_->take();
  co_await update(std::move(uploading));

  const auto upload_start = Clock::now();
  const JobData record = job();
  // A folder of frames cannot be uploaded as one file: its first frame stands for it.
  const std::string original = original_path.value_or(record.file_path);
  LOG_INFO(queue_log(), "[Job {}] Starting upload to server...", job_id_);
  LOG_INFO(queue_log(), "[Job {}]   Original: {}", job_id_, original);
  LOG_INFO(queue_log(), "[Job {}]   Transcoded: {}", job_id_, output_path);

  // Each report becomes an update of its own that the upload does not wait for.
  uploader::StageProgress upload_progress = [this, feed = feed_](const std::string& stage_name, int percent) {
    feed->estimate.upload_progress(stage_name, percent, Clock::now());
    JobUpdate step;
    step.stage = stage_name;
    step.progress = 50 + percent / 2;
    step.overall = feed->take();
    asio::co_spawn(io_, apply_upload_progress(queue_, job_id_, std::move(step)), asio::detached);
  };
  const std::optional<SourceStamp> stamp = source_stamp(original, is_sequence, original_stamp);
  if (stamp) check_unchanged(original, *stamp);
  uploader::UploadResult result;
  try {
    std::string project = record.project_id.value_or("");
    std::optional<std::string> playlist = record.playlist_id;
    result = co_await uploader::upload_files_v2(io_, original, output_path, std::move(project),
                                                std::move(playlist), upload_progress, stop_,
                                                continuation(earlier, original, stamp));
  } catch (const uploader::HttpCancelled&) {
    throw WorkerStopped{};
  } catch (const std::exception& e) {
    check_stop();
    LOG_ERROR(queue_log(), "[Job {}] Upload failed: {}", job_id_, e.what());
    LOG_ERROR(queue_log(), "{}", type_name(e));
    throw;
  }
  check_stop();
  LOG_INFO(queue_log(), "[Job {}] Upload result: {}", job_id_, result.to_json().dump());
  const std::string task_id = uploader::id_text(result.task_id);
  const double upload_seconds = seconds_since(upload_start);
  LOG_INFO(queue_log(), "[Job {}] Upload complete!", job_id_);
  LOG_INFO(queue_log(), "[Job {}] Upload time: {}", job_id_, format_duration(upload_seconds));

  forget_progress();
  if (const auto rate = feed_->estimate.learned_rate()) transfer_rate_ = rate;
  feed_->estimate.finish();
  ticker.stop();
  JobUpdate complete;
  complete.status = status::COMPLETE;
  complete.progress = 100;
  complete.overall = feed_->take();
  complete.media_id = task_id;
  complete.completed_at = utc_now();
  co_await update(std::move(complete));

  LOG_INFO(queue_log(), "{}", RULE);
  LOG_INFO(queue_log(), "[Job {}] JOB COMPLETED SUCCESSFULLY", job_id_);
  LOG_INFO(queue_log(), "[Job {}] Task ID: {}", job_id_, task_id);
  LOG_INFO(queue_log(), "[Job {}] TIMING SUMMARY:", job_id_);
  LOG_INFO(queue_log(), "[Job {}]   Transcode: {}", job_id_, format_duration(transcode_seconds));
  LOG_INFO(queue_log(), "[Job {}]   Upload:    {}", job_id_, format_duration(upload_seconds));
  LOG_INFO(queue_log(), "[Job {}]   TOTAL:     {}", job_id_, format_duration(seconds_since(job_start_)));
  LOG_INFO(queue_log(), "{}", RULE);
}

Task<void> JobRun::record_failure(const std::string& message, const std::string& trace) {
  LOG_ERROR(queue_log(), "{}", RULE);
  LOG_ERROR(queue_log(), "[Job {}] JOB FAILED after {}", job_id_, format_duration(seconds_since(job_start_)));
  LOG_ERROR(queue_log(), "[Job {}] Error: {}", job_id_, message);
  LOG_ERROR(queue_log(), "[Job {}] Traceback:", job_id_);
  LOG_ERROR(queue_log(), "{}", trace);
  LOG_ERROR(queue_log(), "{}", RULE);
  JobUpdate failed;
  failed.status = status::ERROR;
  failed.error = message;
  try {
    co_await queue_.update_job(job_id_, std::move(failed));
  } catch (const std::exception& e) {
    // The outcome stays unrecorded; the next job must still run.
    LOG_ERROR(queue_log(), "[Job {}] Could not record the failure: {}", job_id_, e.what());
  }
}

Task<void> run_worker(JobQueue& queue, asio::io_context& io, const WorkerOptions& options) {
  LOG_INFO(queue_log(), "Job queue worker started");
  const std::stop_token stop = queue.stop_token();
  // Stopping ends the FFmpeg in hand at once, so the job is abandoned
  // instead of being finished or retried.
  std::stop_callback end_children(stop, [&io] {
    // Nothing may start after this: a killed encoder would otherwise be
    // followed by a new detection and the next encoder, which nobody stops.
    transcoder::refuse_new_processes(io);
    asio::co_spawn(io, transcoder::stop_all_processes(io, CHILD_STOP_GRACE), asio::detached);
  });
  std::optional<double> transfer_rate;
  while (queue.running()) {
    const std::optional<std::string> job_id = co_await queue.next_job_id(NEXT_JOB_WAIT);
    if (stop.stop_requested()) {
      LOG_INFO(queue_log(), "Job queue worker cancelled");
      co_return;
    }
    if (!job_id) continue;
    const JobData* job = queue.get_job(*job_id);
    if (job == nullptr || job->status == status::CANCELLED) {
      LOG_DEBUG(queue_log(), "Skipping job {} - not found or cancelled", *job_id);
      continue;
    }
    JobRun run(io, queue, options, *job_id, transfer_rate);
    std::optional<std::pair<std::string, std::string>> failure;
    try {
      co_await run.process();
    } catch (const WorkerStopped&) {
      LOG_INFO(queue_log(), "[Job {}] Abandoned: the job queue is stopping", *job_id);
      co_return;
    } catch (const std::exception& e) {
      failure.emplace(e.what(), type_name(e));
    }
    if (failure && !stop.stop_requested()) co_await run.record_failure(failure->first, failure->second);
    LOG_DEBUG(queue_log(), "[Job {}] Job processing finished, queue task done", *job_id);
  }
}

}  // namespace

JobQueue::Worker make_job_worker(asio::io_context& io, WorkerOptions options) {
  auto shared = std::make_shared<WorkerOptions>(std::move(options));
  return [&io, shared](JobQueue& queue) -> Task<void> { return run_worker(queue, io, *shared); };
}

}  // namespace vexmoor::jobqueue
