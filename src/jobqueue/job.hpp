#pragma once
// The job record shared by the queue, the worker and the API, and the changes
// that update_job applies to it.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "jobqueue/job_vocabulary.hpp"

namespace vexmoor::jobqueue {

using Json = nlohmann::ordered_json;
// Stored times: UTC without zone, microsecond precision.
using TimePoint = std::chrono::sys_time<std::chrono::microseconds>;

// The whole job's progress, 0 to 100, and the seconds it still needs
// (nothing while unknown).
struct OverallProgress {
  int percent = 0;
  std::optional<double> eta;
  bool operator==(const OverallProgress&) const = default;
};

// One job, in memory and (all fields but `overall` and `kind`) as a row of
// table `jobs`.
// preset/crf/max_width/max_height are optional because a job's settings may
// name them with null, which is stored as such.
struct JobData {
  std::string id;
  std::string file_path;
  std::string file_name;
  std::int64_t file_size = 0;
  std::string playlist_id;
  std::optional<std::string> project_id;
  JobStatus status = JobStatus::Queued;
  int progress = 0;
  JobStage stage = JobStage::Queued;
  std::optional<std::string> error;
  std::optional<std::string> preset = "medium";
  std::optional<std::int64_t> crf = 23;
  std::optional<std::int64_t> max_width = 1920;
  std::optional<std::int64_t> max_height = 1080;
  std::optional<double> fps;
  std::optional<std::string> eta;
  std::optional<std::string> output_path;
  std::optional<std::int64_t> output_size;
  std::optional<std::string> media_id;
  std::optional<TimePoint> created_at;
  std::optional<TimePoint> started_at;
  std::optional<TimePoint> completed_at;
  // The per-job settings object given at creation, unchanged. Stored in the
  // `settings` column so that it survives a restart.
  std::optional<Json> settings;
  // In memory only: a reloaded job starts again from its stored progress.
  OverallProgress overall;
  // In memory only, read from `settings` by the queue when it creates or
  // loads the job.
  JobKind kind = JobKind::Video;

  bool operator==(const JobData&) const = default;
};

// A set of named changes for update_job; absent members are left alone.
struct JobUpdate {
  std::optional<JobStatus> status;
  std::optional<int> progress;
  std::optional<JobStage> stage;
  std::optional<std::string> error;
  std::optional<double> fps;
  std::optional<std::string> eta;
  std::optional<std::string> output_path;
  std::optional<std::int64_t> output_size;
  std::optional<std::string> media_id;
  std::optional<TimePoint> started_at;
  std::optional<TimePoint> completed_at;
  // Used only by the completion message, never stored.
  std::optional<double> duration;
  // Never stored; the percent of a job never goes back.
  std::optional<OverallProgress> overall;
};

// Applies every present change of `update` to `job`.
void apply_update(JobData& job, const JobUpdate& update);

// The current UTC time, truncated to microseconds.
TimePoint utc_now();

// "YYYY-MM-DD HH:MM:SS.ffffff", the stored form.
std::string format_db_time(TimePoint t);

// Parses the stored form (the fraction may be absent or shorter). Throws
// std::invalid_argument on any other text.
TimePoint parse_db_time(const std::string& text);

// ISO 8601 for the local API: "YYYY-MM-DDTHH:MM:SS" plus ".ffffff" only when
// the microseconds are not zero; no zone.
std::string format_iso_time(TimePoint t);

}  // namespace vexmoor::jobqueue
