#pragma once
// How the job queue announces job changes without knowing who listens: the
// API layer implements this and turns each change into its clients'
// message. A broadcast never fails towards the queue.
#include <optional>

#include "common/asio.hpp"
#include "jobqueue/job.hpp"

namespace vexmoor::jobqueue {

// One recorded change of a job.
struct JobEvent {
  // What the change was, by the status it set: the job completed, it
  // failed, or anything else (progress, another status, a cancel).
  enum class Change { Progress, Completed, Failed };
  Change change = Change::Progress;
  // The record as the change left it.
  JobData job;
  // A completion's duration when its update gave one (the worker gives none).
  std::optional<double> duration;
};

class Broadcaster {
 public:
  virtual ~Broadcaster() = default;
  // The change, to every client.
  virtual Task<void> broadcast_job(JobEvent event) = 0;
  // The whole queue again, after its order or its pause changed.
  virtual Task<void> broadcast_queue() = 0;
};

}  // namespace vexmoor::jobqueue
