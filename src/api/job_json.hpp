#pragma once
// The JSON forms of a job that the local API sends: each endpoint and message
// picks its own members, always under the same camelCase keys.
#include <nlohmann/json.hpp>

#include "jobqueue/broadcaster.hpp"
#include "jobqueue/job.hpp"
#include "jobqueue/job_queue.hpp"

namespace vexmoor::api {

using Json = nlohmann::ordered_json;

// Where a job stands in the run order (0: next to run); nothing for a job
// that is not waiting.
using QueuePosition = std::optional<std::size_t>;

// One element of GET /queue.
Json job_summary(const jobqueue::JobData& job, QueuePosition position);
// GET /job/{job_id}.
Json job_detail(const jobqueue::JobData& job, QueuePosition position);
// One element of the WebSocket "queue" message.
Json job_entry(const jobqueue::JobData& job, QueuePosition position);

// GET /queue: every job, newest first, and whether the queue is paused.
Json queue_listing(const jobqueue::JobQueue& queue);
// The WebSocket "queue" message: the same in the message's own form.
Json queue_message(const jobqueue::JobQueue& queue);

// The WebSocket message every client gets about a job's change: "complete",
// "error" (an empty error text as "Unknown error") or "progress".
Json job_change_message(const jobqueue::JobEvent& event);

}  // namespace vexmoor::api
