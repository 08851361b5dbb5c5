#include "jobqueue/job_run.hpp"

#include <filesystem>
#include <system_error>

#include "common/errors.hpp"
#include "common/log.hpp"
#include "jobqueue/logs.hpp"
#include "jobqueue/movie_reuse.hpp"
#include "platform/system.hpp"
#include "transcoder/ffmpeg_tools.hpp"
#include "uploader/http_client.hpp"

namespace vexmoor::jobqueue {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const std::string SOURCE_CHANGED = "The source file changed while the job was running";
// A finished transcode waits no longer for its last reports to reach the record.
constexpr std::chrono::milliseconds RELAY_DRAIN{2000};

// Unwinds a run that ends early (see JobRun::leave_if_abandoned).
struct Left {
  JobRun::End end;
};

std::int64_t size_of_file(const std::string& path) {
  std::error_code ec;
  if (path.empty() || !fs::is_regular_file(platform::path_from_utf8(path), ec)) return 0;
  const auto size = fs::file_size(platform::path_from_utf8(path), ec);
  return ec ? 0 : static_cast<std::int64_t>(size);
}

void check_unchanged(const std::string& file, const SourceStamp& stamp) {
  if (stamp_of(platform::path_from_utf8(file)) != stamp) throw RuntimeFailure(SOURCE_CHANGED);
}

}  // namespace

JobRun::JobRun(asio::io_context& io, JobQueue& queue, const JobRoads& roads, std::string job_id,
               std::optional<double>& transfer_rate)
    : io_(io),
      queue_(queue),
      roads_(roads),
      job_id_(std::move(job_id)),
      stop_(queue.stop_token()),
      log_(job_id_),
      transfer_rate_(transfer_rate) {}

JobRun::~JobRun() = default;

Task<JobRun::End> JobRun::run() {
  std::optional<Failure> failure;
  try {
    log_.started(job());
    check_input();
    co_await verify_tools();
    // The check can take seconds: a cancel meanwhile must stand.
    co_await leave_if_abandoned("before transcoding started");
    const TranscodeOutput movie = co_await transcode();
    co_await leave_if_abandoned("during transcoding", movie.output_path);
    // From here on a cancel no longer stops the job: it is delivered.
    delivering_ = true;
    const std::string task_id = co_await deliver(movie);
    co_await complete(task_id);
    co_return End::Finished;
  } catch (const Left& left) {
    co_return left.end;
  } catch (const std::exception& e) {
    failure = Failure{e.what(), failure_kind(e)};
  }
  stop_reporting();
  co_return co_await record_failure(*failure);
}

// The input must be there; a video's must be a regular file.
void JobRun::check_input() {
  const JobData& current = job();
  const fs::path input = platform::path_from_utf8(current.file_path);
  std::error_code ec;
  if (!fs::exists(input, ec)) throw FileNotFoundFailure("Input file not found: " + current.file_path);
  // A named pipe or a device would hold ffprobe (and the one worker) forever.
  if (current.kind == JobKind::Video && !fs::is_regular_file(input, ec))
    throw FileNotFoundFailure("Input is not a regular file: " + current.file_path);
}

Task<void> JobRun::verify_tools() {
  const auto verify_timeout = transcoder::VERIFY_TIMEOUT;
  const transcoder::FfmpegVerification ffmpeg = co_await transcoder::verify_ffmpeg(io_, verify_timeout);
  leave_if_stopping();
  if (!ffmpeg.working) {
    const std::string error = ffmpeg.error.value_or("FFmpeg is not working");
    log_.tools_failed(error);
    throw RuntimeFailure("FFmpeg error: " + error);
  }
  log_.tools_verified(ffmpeg.version.value_or("OK"));
}

// The movie, made on the job's road with its progress relayed into the
// record; the relay lives on for the upload's progress.
Task<TranscodeOutput> JobRun::transcode() {
  co_await record_transcoding();
  timing_.transcode_start = Clock::now();
  log_.transcode_started();
  const JobData snapshot = job();
  relay_.emplace(io_, queue_, job_id_, feed_, log_);
  TranscodeOutput made;
  std::exception_ptr failure;
  try {
    auto making = make_movie(snapshot, relay_->transcode_callback());
    made = co_await std::move(making);
  } catch (...) {
    failure = std::current_exception();
  }
  leave_if_stopping();
  if (failure) co_await transcode_failed(snapshot, failure);
  log_.transcode_returned(made.output_path);
  co_await relay_->drain(RELAY_DRAIN);
  leave_if_stopping();
  timing_.transcode_seconds = JobTiming::seconds_since(timing_.transcode_start);
  log_.transcode_complete(timing_.transcode_seconds);
  co_return made;
}

// From here on the job is "transcoding" and its updates carry the whole
// job's estimate, sent at least once a second.
Task<void> JobRun::record_transcoding() {
  // A folder's size says nothing of the frame that will be sent for it.
  const JobData& current = job();
  std::error_code ec;
  const bool single_file = fs::is_regular_file(platform::path_from_utf8(current.file_path), ec);
  const std::int64_t source_bytes = single_file ? current.file_size : 0;
  feed_ = std::make_shared<EstimateFeed>(io_, JobEstimate(source_bytes, transfer_rate_, timing_.job_start));
  JobUpdate transcoding;
  transcoding.status = JobStatus::Transcoding;
  transcoding.stage = JobStage::Transcoding;
  transcoding.started_at = utc_now();
  transcoding.overall = feed_->take();
  co_await record(std::move(transcoding));
  ticker_.emplace(io_, queue_, job_id_, feed_);
}

// A video's movie may stand from an earlier attempt; else the job's road
// makes it.
Task<TranscodeOutput> JobRun::make_movie(const JobData& job, transcoder::ProgressCallback progress) {
  earlier_ = load_progress();
  const bool sequence = job.kind == JobKind::ImageSequence;
  if (!sequence && earlier_) {
    auto reusing = reusable_movie(io_, job, *earlier_);
    std::string kept = co_await std::move(reusing);
    if (!kept.empty()) {
      // Nothing to encode: the transcode stage ends at once.
      progress(100, 0.0, "00:00");
      co_return TranscodeOutput{std::move(kept), {}, {}};
    }
  }
  const JobTranscoder& road = sequence ? roads_.sequence : roads_.video;
  if (!road) throw RuntimeFailure("Image sequence transcoding is not available");
  auto making = road(job, std::move(progress), [this] { return abandoned().has_value(); });
  TranscodeOutput made = co_await std::move(making);
  if (!sequence) record_movie(*queue_.progress_store(), job, made.output_path);
  co_return made;
}

// A cancel can end the sequence road early (its frame links): not a
// failure. Any other failure is logged and passed on.
Task<void> JobRun::transcode_failed(const JobData& job, std::exception_ptr failure) {
  if (job.kind == JobKind::ImageSequence && abandoned()) co_await leave_if_abandoned("during transcoding");
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    log_.transcode_failed(e);
    throw;
  }
}

// The source as submitted (or the frame that stands for a folder of them)
// and the movie, as assets of one media task; gives the task's id.
Task<std::string> JobRun::deliver(const TranscodeOutput& movie) {
  co_await record_uploading(movie);
  timing_.upload_start = Clock::now();
  const JobData record = job();
  const std::string original = movie.original_path.empty() ? record.file_path : movie.original_path;
  log_.upload_started(original, movie.output_path);
  const std::optional<SourceStamp> stamp = source_stamp(original, record.kind, movie.original_stamp);
  if (stamp) check_unchanged(original, *stamp);
  auto uploading = upload(record, original, movie.output_path, stamp);
  const uploader::UploadResult result = co_await std::move(uploading);
  leave_if_stopping();
  timing_.upload_seconds = JobTiming::seconds_since(timing_.upload_start);
  log_.upload_complete(result.to_json().dump(), timing_.upload_seconds);
  co_return uploader::id_text(result.task_id);
}

// The sizes logged; the job "uploading" at 50 % with its movie named.
Task<void> JobRun::record_uploading(const TranscodeOutput& movie) {
  const std::int64_t output_size = size_of_file(movie.output_path);
  log_.sizes(job().file_size, output_size);
  if (!movie.original_path.empty()) {
    std::error_code ec;
    const auto frame_bytes = fs::file_size(platform::path_from_utf8(movie.original_path), ec);
    if (!ec) feed_->estimate.source_known(static_cast<std::int64_t>(frame_bytes), Clock::now());
  }
  feed_->estimate.transcode_done(output_size, Clock::now());
  feed_->estimate.upload_progress(JobStage::UploadingOriginal, 0, Clock::now());
  JobUpdate uploading;
  uploading.output_path = movie.output_path;
  uploading.output_size = output_size;
  uploading.status = JobStatus::Uploading;
  uploading.stage = JobStage::UploadingOriginal;
  uploading.progress = 50;
  uploading.overall = feed_->take();
  co_await record(std::move(uploading));
}

Task<uploader::UploadResult> JobRun::upload(const JobData& record, const std::string& original,
                                            const std::string& movie,
                                            const std::optional<SourceStamp>& stamp) {
  try {
    std::string project = record.project_id.value_or("");
    std::optional<std::string> playlist = record.playlist_id;
    auto sending = uploader::upload_files_v2(io_, original, movie, std::move(project), std::move(playlist),
                                             relay_->upload_callback(), stop_, continuation(original, stamp));
    co_return co_await std::move(sending);
  } catch (const uploader::HttpCancelled&) {
    leave_stopping();
  } catch (const std::exception& e) {
    leave_if_stopping();
    log_.upload_failed(e);
    throw;
  }
}

Task<void> JobRun::complete(const std::string& task_id) {
  forget_progress();
  if (const auto rate = feed_->estimate.learned_rate()) transfer_rate_ = rate;
  feed_->estimate.finish();
  ticker_.reset();
  JobUpdate complete;
  complete.status = JobStatus::Complete;
  complete.progress = 100;
  complete.overall = feed_->take();
  complete.media_id = task_id;
  complete.completed_at = utc_now();
  co_await record(std::move(complete));
  log_.completed(task_id, timing_);
}

Task<JobRun::End> JobRun::record_failure(const Failure& failure) {
  if (abandoned() == Abandoned::QueueStopping) {
    log_.abandoned();
    co_return End::QueueStopping;
  }
  log_.failed(failure.message, failure.kind, JobTiming::seconds_since(timing_.job_start));
  JobUpdate failed;
  failed.status = JobStatus::Error;
  failed.error = failure.message;
  try {
    co_await queue_.update_job(job_id_, std::move(failed));
  } catch (const std::exception& e) {
    log_.failure_unrecorded(e);
  }
  co_return End::Finished;
}

// What is uploaded must be what the job was created with: the stamp the
// source had then, or at the latest the one it has now, before its upload
// starts. A sequence sends one frame: its stamp from before the frames were
// read (what the job was created with may be their folder). Nothing when
// the record cannot be read.
std::optional<SourceStamp> JobRun::source_stamp(const std::string& original, JobKind kind,
                                                const std::optional<SourceStamp>& frame) {
  if (kind == JobKind::ImageSequence) return frame ? frame : stamp_of(platform::path_from_utf8(original));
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
uploader::UploadContinuation JobRun::continuation(const std::string& original,
                                                  const std::optional<SourceStamp>& stamp) {
  uploader::UploadContinuation continuation;
  if (earlier_) continuation.previous = earlier_->upload;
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

std::optional<JobProgress> JobRun::load_progress() {
  try {
    return queue_.progress_store()->load(job_id_);
  } catch (const std::exception& e) {
    LOG_WARNING(queue_log(), "[Job {}] Starting afresh: earlier progress cannot be read: {}", job_id_,
                e.what());
    return std::nullopt;
  }
}

void JobRun::forget_progress() {
  try {
    queue_.progress_store()->forget(job_id_);
  } catch (const std::exception& e) {
    LOG_WARNING(queue_log(), "[Job {}] Progress record kept: {}", job_id_, e.what());
  }
}

std::optional<JobRun::Abandoned> JobRun::abandoned() const {
  if (stop_.stop_requested()) return Abandoned::QueueStopping;
  if (delivering_) return std::nullopt;
  const JobData* current = queue_.get_job(job_id_);
  if (current == nullptr || current->status == JobStatus::Cancelled) return Abandoned::Cancelled;
  return std::nullopt;
}

Task<void> JobRun::leave_if_abandoned(const char* when, const std::string& movie) {
  const std::optional<Abandoned> why = abandoned();
  if (!why) co_return;
  if (*why == Abandoned::QueueStopping) leave_stopping();
  log_.cancelled(when);
  if (!movie.empty()) co_await queue_.discard_output(job_id_, movie);
  throw Left{End::Finished};
}

void JobRun::leave_if_stopping() const {
  if (abandoned() == Abandoned::QueueStopping) leave_stopping();
}

void JobRun::leave_stopping() const {
  log_.abandoned();
  throw Left{End::QueueStopping};
}

// No update may follow the job's outcome: the estimate's ticker stops, and
// the relay only applies what it holds.
void JobRun::stop_reporting() {
  ticker_.reset();
  if (relay_) relay_->finish();
}

JobData& JobRun::job() const {
  JobData* found = queue_.get_job(job_id_);
  if (found == nullptr) throw RuntimeFailure("Job " + job_id_ + " is no longer in the queue");
  return *found;
}

// Once the queue is stopping, nothing more is recorded for the job.
Task<void> JobRun::record(JobUpdate update) {
  co_await queue_.update_job(job_id_, std::move(update));
  leave_if_stopping();
}

}  // namespace vexmoor::jobqueue
