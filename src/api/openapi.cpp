/*
 * Turns the router's listing into an OpenAPI 3.1 document. openapi_document walks the routes and
 * has operation() build an entry from a route's pattern, method and description, adding the
 * server-wide answers to the route's own. The schemas those entries refer to are merged in by
 * components(). Nothing is cached: the registered handler holds the router by reference and builds
 * the document anew at each request.
 */
#include "api/openapi.hpp"

#include <algorithm>
#include <cctype>

#include "api/api_schemas.hpp"
#include "config/settings.hpp"
#include "host/json_schema.hpp"

namespace vexmoor::api {
namespace {

namespace schema = http::schema;
using http::RouteDoc;

constexpr const char* ABOUT =
    "Local video transcoding service for Vexmoor. It listens on 127.0.0.1 only and answers requests "
    "whose Host is the loopback address and whose Origin, if any, is a local page (403 otherwise). "
    "Unknown paths answer 404 {\"detail\": \"Not Found\"}, known paths with another method 405 "
    "{\"detail\": \"Method Not Allowed\"}. The CORS layer answers preflight requests itself.";

// What any route may answer besides its own answers; a WebSocket upgrade
// runs no handler that could fail.
std::vector<RouteDoc::Answer> server_answers(bool websocket) {
  std::vector<RouteDoc::Answer> answers = {
      schema::refusal(403, "The Host or Origin is not allowed: \"Invalid Host header\", ...")};
  if (!websocket) answers.push_back(schema::refusal(500, "An unexpected failure: \"Internal Server Error\""));
  return answers;
}

// Lower-cases the method, then appends the pattern with each run of other characters as one
// underscore: POST /job/{job_id}/move gives "post_job_job_id_move". A closing brace at the end
// leaves an underscore that is removed again. GET / would shrink to "get", hence "get_root". The
// method must not be empty, since id.back() is read. Patterns that differ in punctuation alone get
// the same id.
std::string operation_id(const http::Router::Listing& route) {
  std::string id;
  for (char c : route.method) id.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  for (char c : route.pattern) {
    const bool word = std::isalnum(static_cast<unsigned char>(c)) != 0;
    if (word)
      id.push_back(c);
    else if (id.back() != '_')
      id.push_back('_');
  }
  if (id.back() == '_') id.pop_back();
  return route.pattern == "/" ? id + "_root" : id;
}

// "{name}" segments of a pattern, in order.
std::vector<std::string> path_names(const std::string& pattern) {
  std::vector<std::string> names;
  // Each search resumes at the last closing brace, so the loop moves forward; a brace that is
  // never closed ends it and yields no name.
  for (std::size_t open = pattern.find('{'); open != std::string::npos; open = pattern.find('{', open)) {
    const std::size_t close = pattern.find('}', open);
    if (close == std::string::npos) break;
    names.push_back(pattern.substr(open + 1, close - open - 1));
    open = close;
  }
  return names;
}

Json parameter(const RouteDoc::Parameter& given, const char* where, bool required) {
  Json parameter = {{"name", given.name}, {"in", where}, {"required", required}};
  if (!given.about.empty()) parameter["description"] = given.about;
  parameter["schema"] = given.schema.is_null() ? schema::text() : given.schema;
  return parameter;
}

Json parameters(const http::Router::Listing& route) {
  Json listed = Json::array();
  for (const auto& name : path_names(route.pattern)) {
    // The pattern decides which path parameters exist and doc->path merely describes them: an
    // undescribed name is still listed, as plain text, while a description whose name is not in
    // the pattern is dropped.
    RouteDoc::Parameter given{name, "", nullptr};
    for (const auto& described : route.doc->path)
      if (described.name == name) given = described;
    listed.push_back(parameter(given, "path", true));
  }
  for (const auto& query : route.doc->query) listed.push_back(parameter(query, "query", false));
  return listed;
}

// One response object per status, in order of status: the cases joined,
// their schemas as one.
Json responses(std::vector<RouteDoc::Answer> answers, bool websocket) {
  for (auto& common : server_answers(websocket)) answers.push_back(std::move(common));
  // Stable, so cases of one status keep their order: the route's own first, then the server-wide
  // ones added above. The sort also fixes the document's order, as ordered_json keeps members as
  // inserted.
  std::stable_sort(answers.begin(), answers.end(),
                   [](const auto& a, const auto& b) { return a.status < b.status; });
  Json by_status = Json::object();
  for (const auto& answer : answers) {
    Json& response = by_status[std::to_string(answer.status)];
    const std::string when = response.contains("description")
                                 ? response["description"].get<std::string>() + "; " + answer.when
                                 : answer.when;
    response["description"] = when;
    if (answer.schema.is_null()) continue;
    // Taken after "description" is set: ordered_json keeps members in a vector, so a later
    // insertion into response could leave this reference dangling.
    Json& body = response["content"]["application/json"]["schema"];
    if (body.is_null()) {
      body = answer.schema;
    } else if (body != answer.schema) {
      // A second, different schema B turns A into {"anyOf": [A, B]}; a third is appended to that
      // list. The size test makes sure that a schema with other keys beside its own anyOf is
      // wrapped whole.
      if (!body.contains("anyOf") || body.size() != 1) body = {{"anyOf", Json::array({body})}};
      body["anyOf"].push_back(answer.schema);
    }
  }
  return by_status;
}

Json operation(const http::Router::Listing& route) {
  const RouteDoc& doc = *route.doc;
  Json op = {{"operationId", operation_id(route)}, {"summary", doc.summary}};
  if (!doc.about.empty()) op["description"] = doc.about;
  if (Json listed = parameters(route); !listed.empty()) op["parameters"] = std::move(listed);
  if (doc.body)
    op["requestBody"] = {{"required", doc.body->required},
                         {"content", {{doc.body->media_type, {{"schema", doc.body->schema}}}}}};
  op["responses"] = responses(doc.answers, route.websocket);
  // Copied last and at the operation's top level, so an extension named like a standard key would
  // replace it.
  for (const auto& [name, value] : doc.extensions.items()) op[name] = value;
  return op;
}

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

Json components() {
  Json schemas = schema::components();
  // Named because items() refers to the object it walks, which must outlive the loop. On equal
  // names the API's schema replaces the shared one.
  const Json api = api_components();
  for (const auto& [name, value] : api.items()) schemas[name] = value;
  return {{"schemas", std::move(schemas)}};
}

}  // namespace

Json openapi_document(const http::Router& router, int port) {
  Json paths = Json::object();
  for (const auto& route : router.list()) {
    if (route.doc->summary.empty()) continue;
    // Methods of one pattern share a path object: GET and PUT /settings become "get" and "put"
    // under "/settings". OpenAPI wants these keys in lower case.
    paths[route.pattern][lower(route.method)] = operation(route);
  }
  return {{"openapi", "3.1.0"},
          {"info", {{"title", "Vexmoor Transcoder"}, {"description", ABOUT}, {"version", VEXMOOR_VERSION}}},
          {"servers", Json::array({{{"url", "http://127.0.0.1:{port}"},
                                    {"variables", {{"port", {{"default", std::to_string(port)}}}}}}})},
          {"paths", std::move(paths)},
          {"components", components()}};
}

void add_openapi_route(http::Router& router) {
  router.add("GET", "/openapi.json", [&router](http::Request&) -> Task<http::Response> {
    co_return http::Response::json(openapi_document(router, config::get_settings().port));
  });
  const Json document =
      schema::open_record({{"openapi", schema::text()}, {"info", schema::any()}, {"paths", schema::any()}});
  // Has to follow the add() above, as a description needs a registered route.
  router.describe("GET", "/openapi.json",
                  {.summary = "This description of the API (OpenAPI 3.1)",
                   .about = "Made from the service's own route table at each request.",
                   .answers = {schema::answer(200, "The document", document)}});
}

}  // namespace vexmoor::api
