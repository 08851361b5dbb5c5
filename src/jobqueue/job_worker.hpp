#pragma once
// The one worker that turns queued jobs into uploaded media, one job after
// another in FIFO order; each job runs as a JobRun (jobqueue/job_run). Loop
// thread only.
#include "common/asio.hpp"
#include "jobqueue/job_queue.hpp"
#include "jobqueue/job_transcoder.hpp"

namespace vexmoor::jobqueue {

struct WorkerOptions {
  // Absent: sequence jobs fail with "Image sequence transcoding is not available".
  JobTranscoder sequence_transcoder;
};

// The worker body for JobQueue::set_worker.
JobQueue::Worker make_job_worker(asio::io_context& io, WorkerOptions options = {});

}  // namespace vexmoor::jobqueue
