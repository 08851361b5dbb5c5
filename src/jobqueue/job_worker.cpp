/*
 * A coroutine loop takes job ids from the queue and runs those still wanted, one JobRun at a time,
 * until the queue stops or a run ends because it is stopping. The transcoders are built once and
 * shared by the runs.
 */
#include "jobqueue/job_worker.hpp"

#include <memory>
#include <optional>
#include <string>

#include "common/log.hpp"
#include "jobqueue/job_run.hpp"
#include "jobqueue/logs.hpp"
#include "jobqueue/video_road.hpp"

namespace vexmoor::jobqueue {
namespace {

constexpr std::chrono::milliseconds NEXT_JOB_WAIT{1000};

Task<void> run_worker(JobQueue& queue, const JobRoads& roads, asio::io_context& io) {
  LOG_INFO(queue_log(), "Job queue worker started");
  const StopToken stop = queue.stop_token();
  std::optional<double> transfer_rate;
  while (queue.running()) {
    const std::optional<std::string> job_id = co_await queue.next_job_id(NEXT_JOB_WAIT);
    // Checked before the id is used, so that an id arriving together with a stop starts no run.
    if (stop.stop_requested()) {
      LOG_INFO(queue_log(), "Job queue worker cancelled");
      co_return;
    }
    if (!job_id) continue;
    const JobData* job = queue.get_job(*job_id);
    if (job == nullptr || job->status == JobStatus::Cancelled) {
      LOG_DEBUG(queue_log(), "Skipping job {} - not found or cancelled", *job_id);
      continue;
    }
    JobRun run(io, queue, roads, *job_id, transfer_rate);
    if (co_await run.run() == JobRun::End::QueueStopping) co_return;
    LOG_DEBUG(queue_log(), "[Job {}] Job processing finished, queue task done", *job_id);
  }
}

}  // namespace

JobQueue::Worker make_job_worker(asio::io_context& io, WorkerOptions options) {
  auto roads =
      std::make_shared<JobRoads>(JobRoads{make_video_transcoder(io), std::move(options.sequence_transcoder)});
  // The task holds only references to the roads and `io`; the roads live as long as this worker or
  // a copy of it.
  return [&io, roads](JobQueue& queue) -> Task<void> { return run_worker(queue, *roads, io); };
}

}  // namespace vexmoor::jobqueue
