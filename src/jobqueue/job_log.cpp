/*
 * Turns the events of a job's run into log lines, and renders durations, sizes and exception types
 * as text. JobLog keeps the job id and the last progress figure it printed; its methods write
 * straight to the queue's logger, and apart from transcode_progress none looks at what was logged
 * before, so the order of the lines is the caller's. Durations arrive as seconds the caller
 * measured, except the total in the completion banner, which is taken from the clock as it is
 * printed.
 */
#include "jobqueue/job_log.hpp"

#include <cxxabi.h>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <typeinfo>

#include <fmt/format.h>

#include "common/log.hpp"
#include "jobqueue/logs.hpp"

namespace vexmoor::jobqueue {
namespace {

// Opens and closes the start, completion and failure banners, without a job prefix.
const std::string RULE(60, '=');

// Needs a value type that fmt can format. An unset optional still gives a word, so the line keeps
// its shape.
template <class T>
std::string or_none(const std::optional<T>& value) {
  return value ? fmt::format("{}", *value) : "None";
}

}  // namespace

// Minutes are the largest unit: 0.4 gives 400ms, and 3725 gives 62m 5.0s rather than hours.
std::string format_duration(double seconds) {
  if (seconds < 1) return fmt::format("{:.0f}ms", seconds * 1000);
  if (seconds < 60) return fmt::format("{:.2f}s", seconds);
  // The cast drops the fraction: 125.3 / 60 is about 2.09, so 2 minutes, and fmod leaves the 5.3
  // seconds.
  const auto minutes = static_cast<long long>(seconds / 60);
  return fmt::format("{}m {:.1f}s", minutes, std::fmod(seconds, 60.0));
}

// Units step by 1024 and each limit belongs to the larger unit: 1023 stays 1023 B, 1024 becomes
// 1.0 KB. Gigabytes get a second decimal and have no upper limit.
std::string format_size(std::int64_t bytes) {
  if (bytes < 1024) return fmt::format("{} B", bytes);
  if (bytes < 1024 * 1024) return fmt::format("{:.1f} KB", static_cast<double>(bytes) / 1024);
  if (bytes < 1024LL * 1024 * 1024)
    return fmt::format("{:.1f} MB", static_cast<double>(bytes) / (1024 * 1024));
  return fmt::format("{:.2f} GB", static_cast<double>(bytes) / (1024.0 * 1024 * 1024));
}

// std::exception is polymorphic, so typeid on the reference yields the type of the object itself,
// not of the base it is passed as.
std::string failure_kind(const std::exception& e) {
  int status = 0;
  // __cxa_demangle returns a buffer from malloc, hence std::free as the deleter.
  std::unique_ptr<char, void (*)(void*)> name(
      abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status), std::free);
  // The text is copied into the returned string before the buffer is freed. If demangling fails,
  // the raw type name is returned instead.
  return status == 0 && name ? name.get() : typeid(e).name();
}

// The steady clock does not follow changes of the system time, so an earlier start never gives a
// negative duration.
double JobTiming::seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void JobLog::started(const JobData& job) const {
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
}

void JobLog::tools_failed(const std::string& error) const {
  LOG_ERROR(queue_log(), "[Job {}] FFmpeg verification failed: {}", job_id_, error);
}

void JobLog::tools_verified(const std::string& version) const {
  LOG_INFO(queue_log(), "[Job {}] FFmpeg verified: {}", job_id_, version);
}

void JobLog::cancelled(const char* when) const {
  LOG_INFO(queue_log(), "[Job {}] Job was cancelled {}", job_id_, when);
}

void JobLog::abandoned() const {
  LOG_INFO(queue_log(), "[Job {}] Abandoned: the job queue is stopping", job_id_);
}

void JobLog::transcode_started() const {
  LOG_INFO(queue_log(), "[Job {}] Starting transcoding...", job_id_);
}

void JobLog::transcoder_called() const {
  LOG_DEBUG(queue_log(), "[Job {}] Calling transcode_file...", job_id_);
}

// Not const, because it moves the mark that the next call is measured against. From the initial 0,
// 10 and 24 are skipped and 27 is logged; the next line then needs 52 or more.
void JobLog::transcode_progress(int percent, double fps, const std::string& eta) {
  if (percent < last_logged_progress_ + 25) return;
  LOG_INFO(queue_log(), "[Job {}] Transcoding progress: {}% (FPS: {}, ETA: {})", job_id_, percent, fps, eta);
  // The mark is the percentage reached, not the multiple of 25 below it. Nothing here resets it,
  // so a second run that starts again at 0 stays silent until it passes the mark by 25.
  last_logged_progress_ = percent;
}

void JobLog::transcode_failed(const std::exception& e) const {
  LOG_ERROR(queue_log(), "[Job {}] Transcoding failed: {}", job_id_, e.what());
  LOG_ERROR(queue_log(), "{}", failure_kind(e));
}

void JobLog::transcode_returned(const std::string& output_path) const {
  LOG_INFO(queue_log(), "[Job {}] Transcoding returned output: {}", job_id_, output_path);
}

void JobLog::transcode_complete(double seconds) const {
  LOG_INFO(queue_log(), "[Job {}] Transcoding complete!", job_id_);
  LOG_INFO(queue_log(), "[Job {}] Transcode time: {}", job_id_, format_duration(seconds));
}

void JobLog::hardware_failed(const std::string& error) const {
  LOG_WARNING(queue_log(), "[Job {}] Hardware encoding failed: {}", job_id_, error);
  LOG_WARNING(queue_log(), "[Job {}] Retrying with CPU (libx264) encoding...", job_id_);
}

void JobLog::cpu_succeeded() const {
  LOG_INFO(queue_log(), "[Job {}] CPU encoding succeeded after hardware failure", job_id_);
}

void JobLog::sizes(std::int64_t input_bytes, std::int64_t output_bytes) const {
  // Input over output: 300 MB made into 100 MB gives 3.0x, and a result below 1 means the output
  // grew. An empty output gives 0.0 instead of a division by zero.
  const double ratio = output_bytes > 0 ? static_cast<double>(input_bytes) / output_bytes : 0.0;
  LOG_INFO(queue_log(), "[Job {}] Input size:  {}", job_id_, format_size(input_bytes));
  LOG_INFO(queue_log(), "[Job {}] Output size: {}", job_id_, format_size(output_bytes));
  LOG_INFO(queue_log(), "[Job {}] Compression ratio: {:.1f}x", job_id_, ratio);
}

void JobLog::upload_started(const std::string& original, const std::string& transcoded) const {
  LOG_INFO(queue_log(), "[Job {}] Starting upload to server...", job_id_);
  LOG_INFO(queue_log(), "[Job {}]   Original: {}", job_id_, original);
  LOG_INFO(queue_log(), "[Job {}]   Transcoded: {}", job_id_, transcoded);
}

void JobLog::upload_failed(const std::exception& e) const {
  LOG_ERROR(queue_log(), "[Job {}] Upload failed: {}", job_id_, e.what());
  LOG_ERROR(queue_log(), "{}", failure_kind(e));
}

void JobLog::upload_complete(const std::string& result, double seconds) const {
  LOG_INFO(queue_log(), "[Job {}] Upload result: {}", job_id_, result);
  LOG_INFO(queue_log(), "[Job {}] Upload complete!", job_id_);
  LOG_INFO(queue_log(), "[Job {}] Upload time: {}", job_id_, format_duration(seconds));
}

void JobLog::completed(const std::string& task_id, const JobTiming& timing) const {
  LOG_INFO(queue_log(), "{}", RULE);
  LOG_INFO(queue_log(), "[Job {}] JOB COMPLETED SUCCESSFULLY", job_id_);
  LOG_INFO(queue_log(), "[Job {}] Task ID: {}", job_id_, task_id);
  LOG_INFO(queue_log(), "[Job {}] TIMING SUMMARY:", job_id_);
  LOG_INFO(queue_log(), "[Job {}]   Transcode: {}", job_id_, format_duration(timing.transcode_seconds));
  LOG_INFO(queue_log(), "[Job {}]   Upload:    {}", job_id_, format_duration(timing.upload_seconds));
  // Measured now from job_start, so it also covers time outside the two parts above and can exceed
  // their sum.
  LOG_INFO(queue_log(), "[Job {}]   TOTAL:     {}", job_id_,
           format_duration(JobTiming::seconds_since(timing.job_start)));
  LOG_INFO(queue_log(), "{}", RULE);
}

// The caller supplies the kind as text, so a failure can be reported here after its exception
// object is gone.
void JobLog::failed(const std::string& message, const std::string& kind, double seconds) const {
  LOG_ERROR(queue_log(), "{}", RULE);
  LOG_ERROR(queue_log(), "[Job {}] JOB FAILED after {}", job_id_, format_duration(seconds));
  LOG_ERROR(queue_log(), "[Job {}] Error: {}", job_id_, message);
  LOG_ERROR(queue_log(), "[Job {}] Traceback:", job_id_);
  LOG_ERROR(queue_log(), "{}", kind);
  LOG_ERROR(queue_log(), "{}", RULE);
}

void JobLog::failure_unrecorded(const std::exception& e) const {
  // The outcome stays unrecorded; the next job must still run.
  LOG_ERROR(queue_log(), "[Job {}] Could not record the failure: {}", job_id_, e.what());
}

}  // namespace vexmoor::jobqueue
