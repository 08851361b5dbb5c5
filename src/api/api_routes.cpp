/*
 * Fills one router by calling each route group's own registration function, then passes that same
 * router to the description step and finally to the step that adds the OpenAPI route.
 */
#include "api/api_routes.hpp"

#include "api/openapi.hpp"
#include "api/route_docs.hpp"
#include "api/routes.hpp"
#include "api/websocket_channel.hpp"

namespace vexmoor::api {

void add_api_routes(http::Router& router, asio::io_context& io, jobqueue::JobQueue& queue,
                    ClientRegistry& clients, const std::string& log_file) {
  add_job_routes(router, queue);
  add_upload_routes(router, queue);
  add_settings_routes(router);
  add_sequence_routes(router, io, queue);
  add_health_routes(router, io, log_file);
  add_websocket_route(router, clients, queue);
  describe_api_routes(router);
  add_openapi_route(router);
}

}  // namespace vexmoor::api
