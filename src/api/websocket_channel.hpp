#pragma once
// The WebSocket channel at /ws: the queue on connect, every job change live,
// and the client's own requests (transcode, cancel, get_queue, ping,
// get_auth_token, move_job).
#include "api/client_registry.hpp"
#include "host/http.hpp"
#include "jobqueue/job_queue.hpp"

namespace vexmoor::api {

// Registers /ws on the router.
void add_websocket_route(http::Router& router, ClientRegistry& clients, jobqueue::JobQueue& queue);

}  // namespace vexmoor::api
