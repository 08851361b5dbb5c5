/*
 * Turns jobs and job events into the JSON that the API's routes and WebSocket messages carry. The
 * three per-job builders share helpers that write a missing optional as null, so a key stays
 * present whatever the job's state. The listings walk the queue and pass each job with its
 * position to one of these builders, while change messages are built straight from the event.
 */
#include "api/job_json.hpp"

#include "jobqueue/sequence_jobs.hpp"

namespace vexmoor::api {
namespace {

// Tests presence, not truth: a stored 0 or empty string goes out as itself, and only an empty
// optional becomes null.
template <class T>
Json or_null(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

Json time_or_null(const std::optional<jobqueue::TimePoint>& t) {
  return t ? Json(jobqueue::format_iso_time(*t)) : Json(nullptr);
}

// A sequence job's movie start as its creation recorded it; null for videos.
Json start_timecode_or_null(const jobqueue::JobData& job) {
  // The settings come as free-form JSON, so their presence and type are checked before find() is
  // used; a value that is not a string also ends as null.
  if (!job.settings || !job.settings->is_object()) return nullptr;
  const auto it = job.settings->find(jobqueue::START_TIMECODE_KEY);
  return it != job.settings->end() && it->is_string() ? *it : Json(nullptr);
}

}  // namespace

Json job_summary(const jobqueue::JobData& job, QueuePosition position) {
  return {{"jobId", job.id},
          {"fileName", job.file_name},
          {"fileSize", job.file_size},
          {"status", job.status},
          {"progress", job.progress},
          {"stage", job.stage},
          {"preset", or_null(job.preset)},
          {"eta", or_null(job.eta)},
          {"error", or_null(job.error)},
          {"createdAt", time_or_null(job.created_at)},
          {"overallProgress", job.overall.percent},
          {"overallEta", or_null(job.overall.eta)},
          {"queuePosition", or_null(position)}};
}

// The fullest form, and the one of the three that carries file paths, fps, completion time and
// start timecode.
Json job_detail(const jobqueue::JobData& job, QueuePosition position) {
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
          {"completedAt", time_or_null(job.completed_at)},
          {"overallProgress", job.overall.percent},
          {"overallEta", or_null(job.overall.eta)},
          {"queuePosition", or_null(position)},
          {"startTimecode", start_timecode_or_null(job)}};
}

// Leaves out eta, error and createdAt, which job_summary has; a client needing them must ask
// elsewhere.
Json job_entry(const jobqueue::JobData& job, QueuePosition position) {
  return {{"jobId", job.id},
          {"fileName", job.file_name},
          {"fileSize", job.file_size},
          {"status", job.status},
          {"progress", job.progress},
          {"stage", job.stage},
          {"preset", or_null(job.preset)},
          {"overallProgress", job.overall.percent},
          {"overallEta", or_null(job.overall.eta)},
          {"queuePosition", or_null(position)}};
}

namespace {

// Takes the builder as a parameter so both listings share one walk. Positions are fetched once for
// the whole list rather than looked up in the queue per job.
template <class Entry>
Json job_list(const jobqueue::JobQueue& queue, Entry entry) {
  const auto positions = queue.queue_positions();
  Json jobs = Json::array();
  for (const auto* job : queue.get_all_jobs()) {
    const auto at = positions.find(job->id);
    // A job absent from the map gets null, not 0, since 0 means next to run. With positions {b: 0,
    // c: 1}, jobs a, b and c get null, 0 and 1.
    jobs.push_back(entry(*job, at == positions.end() ? QueuePosition() : QueuePosition(at->second)));
  }
  return jobs;
}

}  // namespace

Json queue_listing(const jobqueue::JobQueue& queue) {
  return {{"jobs", job_list(queue, job_summary)}, {"paused", queue.paused()}};
}

Json queue_message(const jobqueue::JobQueue& queue) {
  return {{"type", "queue"}, {"jobs", job_list(queue, job_entry)}, {"paused", queue.paused()}};
}

Json job_change_message(const jobqueue::JobEvent& event) {
  const jobqueue::JobData& job = event.job;
  switch (event.change) {
    case jobqueue::JobEvent::Change::Completed:
      return {{"type", "complete"},
              {"jobId", job.id},
              {"mediaId", or_null(job.media_id)},
              {"duration", or_null(event.duration)},
              {"outputSize", or_null(job.output_size)}};
    case jobqueue::JobEvent::Change::Failed:
      // A missing error text is treated like an empty one, so "error" is a non-empty string here,
      // unlike the nullable "error" of the job forms.
      return {{"type", "error"},
              {"jobId", job.id},
              {"error", job.error && !job.error->empty() ? *job.error : "Unknown error"}};
    // Leaves the switch for the progress message below, which serves as the general form.
    case jobqueue::JobEvent::Change::Progress:
      break;
  }
  return {{"type", "progress"},
          {"jobId", job.id},
          {"status", job.status},
          {"progress", job.progress},
          {"stage", job.stage},
          {"fps", or_null(job.fps)},
          {"eta", or_null(job.eta)},
          {"overallProgress", job.overall.percent},
          {"overallEta", or_null(job.overall.eta)}};
}

}  // namespace vexmoor::api
