#pragma once
// The shapes of the local API's bodies, answers and WebSocket messages, as
// the shared schemas of the API document (GET /openapi.json). Made from the
// constants the routes answer with where there are some (job statuses,
// format sets, codec presets, the settings' factory values), so the two
// cannot disagree; route descriptions name them with schema::ref.
#include "host/json_schema.hpp"

namespace vexmoor::api {

using Json = nlohmann::ordered_json;

// Every shared schema of the API by name: jobs, queue, sequences, settings,
// colour, and the WebSocket messages ("ClientMessage", "ServerMessage").
Json api_components();
// The WebSocket messages of /ws, both ways (part of api_components).
Json websocket_schemas();

}  // namespace vexmoor::api
