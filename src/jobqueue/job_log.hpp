#pragma once
// What the worker tells the log about a job: the banners that frame its
// start, end and failure, its milestones and its timing, each line prefixed
// "[Job {id}]", word for word in one place. Also the duration and size texts
// of every log line of the job queue and the API.
#include <chrono>
#include <cstdint>
#include <exception>
#include <string>

#include "jobqueue/job.hpp"

namespace vexmoor::jobqueue {

// "250ms", "12.50s", "2m 5.3s": durations for log lines.
std::string format_duration(double seconds);
// "512 B", "1.5 KB", "3.2 MB", "1.00 GB": sizes for log lines.
std::string format_size(std::int64_t bytes);

// The kind of a failure as the log names it (its type).
std::string failure_kind(const std::exception& e);

// When a job's parts began, for the timing lines.
struct JobTiming {
  using Clock = std::chrono::steady_clock;
  Clock::time_point job_start = Clock::now();
  Clock::time_point transcode_start = job_start;
  Clock::time_point upload_start = job_start;
  double transcode_seconds = 0;
  double upload_seconds = 0;

  static double seconds_since(Clock::time_point start);
};

class JobLog {
 public:
  explicit JobLog(std::string job_id) : job_id_(std::move(job_id)) {}

  void started(const JobData& job) const;
  void tools_failed(const std::string& error) const;
  void tools_verified(const std::string& version) const;
  // "cancelled {when}": "before transcoding started", "during transcoding".
  void cancelled(const char* when) const;
  void abandoned() const;

  void transcode_started() const;
  void transcoder_called() const;
  // Every 25 % gained since the last line (a fall back to 0 lowers nothing).
  void transcode_progress(int percent, double fps, const std::string& eta);
  void transcode_failed(const std::exception& e) const;
  void transcode_returned(const std::string& output_path) const;
  void transcode_complete(double seconds) const;
  void hardware_failed(const std::string& error) const;
  void cpu_succeeded() const;

  void sizes(std::int64_t input_bytes, std::int64_t output_bytes) const;
  void upload_started(const std::string& original, const std::string& transcoded) const;
  void upload_failed(const std::exception& e) const;
  void upload_complete(const std::string& result, double seconds) const;

  void completed(const std::string& task_id, const JobTiming& timing) const;
  void failed(const std::string& message, const std::string& kind, double seconds) const;
  void failure_unrecorded(const std::exception& e) const;

 private:
  std::string job_id_;
  int last_logged_progress_ = 0;
};

}  // namespace vexmoor::jobqueue
