#pragma once
// What the API document says of each REST route of the local API and of its
// WebSocket: the descriptions, kept beside the route table rather than in
// the handlers' files.
#include "host/http.hpp"

namespace vexmoor::api {

// Describes every route that add_api_routes registers except GET
// /openapi.json (which describes itself); throws std::logic_error for a
// description whose route is not registered.
void describe_api_routes(http::Router& router);

}  // namespace vexmoor::api
