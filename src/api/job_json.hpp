#pragma once
// The JSON forms of a job that the local API sends: each endpoint and message
// picks its own members, always under the same camelCase keys.
#include <nlohmann/json.hpp>

#include "jobqueue/job.hpp"

namespace vexmoor::api {

using Json = nlohmann::ordered_json;

// One element of GET /queue.
Json job_summary(const jobqueue::JobData& job);
// GET /job/{job_id}.
Json job_detail(const jobqueue::JobData& job);
// One element of the WebSocket "queue" message.
Json job_entry(const jobqueue::JobData& job);

}  // namespace vexmoor::api
