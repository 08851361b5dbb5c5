#pragma once
// The API document, OpenAPI 3.1: made from the router's own table and the
// description each route was registered with, so it lists what is served.
#include "host/http.hpp"

namespace vexmoor::api {

using Json = nlohmann::ordered_json;

// The document of `router`'s routes, served at 127.0.0.1:`port`. A route
// registered without a summary is left out of it.
Json openapi_document(const http::Router& router, int port);

// GET /openapi.json: the document of `router` as it is at each request, so
// routes registered after this one are in it too. `router` must outlive it.
void add_openapi_route(http::Router& router);

}  // namespace vexmoor::api
