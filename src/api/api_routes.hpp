#pragma once
// Every route of the local API in one place, so that the service and the
// test of its route table register the same ones.
#include <string>

#include "api/client_registry.hpp"
#include "host/http.hpp"
#include "jobqueue/job_queue.hpp"

namespace vexmoor::api {

// The job, upload, settings, sequence and health routes, the WebSocket at
// /ws and GET /openapi.json. `router`, `queue` and `clients` must outlive
// the routes.
void add_api_routes(http::Router& router, asio::io_context& io, jobqueue::JobQueue& queue,
                    ClientRegistry& clients, const std::string& log_file);

}  // namespace vexmoor::api
