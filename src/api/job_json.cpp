#include "api/job_json.hpp"

namespace vexmoor::api {
namespace {

template <class T>
Json or_null(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

Json time_or_null(const std::optional<jobqueue::TimePoint>& t) {
  return t ? Json(jobqueue::format_iso_time(*t)) : Json(nullptr);
}

}  // namespace

Json job_summary(const jobqueue::JobData& job) {
  return {{"jobId", job.id},       {"fileName", job.file_name}, {"fileSize", job.file_size},
          {"status", job.status},  {"progress", job.progress},  {"stage", job.stage},
          {"preset", or_null(job.preset)}, {"eta", or_null(job.eta)}, {"error", or_null(job.error)},
          {"createdAt", time_or_null(job.created_at)}};
}

Json job_detail(const jobqueue::JobData& job) {
  return {{"jobId", job.id},
          {"fileName", job.file_name},
          {"filePath", job.file_path},
          {"fileSize", job.file_size},
          {"status", job.status},
          {"progress", job.progress},
          {"stage", job.stage},
          {"preset", or_null(job.preset)},
          {"fps", or_null(job.fps)},
          {"eta", or_null(job.eta)},
          {"error", or_null(job.error)},
          {"outputPath", or_null(job.output_path)},
          {"outputSize", or_null(job.output_size)},
          {"createdAt", time_or_null(job.created_at)},
          {"completedAt", time_or_null(job.completed_at)}};
}

Json job_entry(const jobqueue::JobData& job) {
  return {{"jobId", job.id},         {"fileName", job.file_name}, {"fileSize", job.file_size},
          {"status", job.status},    {"progress", job.progress},  {"stage", job.stage},
          {"preset", or_null(job.preset)}};
}

}  // namespace vexmoor::api
