#pragma once
// The HTTP vocabulary shared by the service host and the API routes: request,
// response, the failures a handler may raise, and the route table. Beast stays
// inside the server; handlers see only these types.
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/asio.hpp"

namespace vexmoor::http {

using Json = nlohmann::ordered_json;

// Where a request's body comes from; the server implements it over the socket.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // Reads up to `buffer.size()` body bytes; 0 means the body has ended.
  virtual Task<std::size_t> read_some(std::span<char> buffer) = 0;
  // The announced body length, when the client sent Content-Length.
  virtual std::optional<std::uint64_t> content_length() const = 0;
};

struct Request {
  std::string method;  // "GET", "POST", ...
  std::string target;  // as received, with the query (bytes that are not UTF-8 as U+FFFD)
  std::string path;    // decoded path without the query
  std::vector<std::pair<std::string, std::string>> query;  // decoded, in order
  std::vector<std::pair<std::string, std::string>> headers;
  std::map<std::string, std::string> path_params;  // from "{name}" segments
  BodySource* body = nullptr;

  // A header's value (case-insensitive name), first occurrence.
  std::optional<std::string> header(std::string_view name) const;
  // A query parameter's value, first occurrence.
  std::optional<std::string> query_param(std::string_view name) const;
  // Reads the whole body; throws HttpError 413 beyond `limit` bytes.
  Task<std::string> read_body(std::size_t limit);
};

struct Response {
  int status = 200;
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  static Response json(const Json& value, int status = 200);
  static Response text(std::string body, int status = 200);
};

// A failure answered with `{"detail": detail}` and the given status.
struct HttpError : std::runtime_error {
  HttpError(int status_code, Json detail_value);
  int status;
  Json detail;
};

// A request whose body, form or parameters do not have the declared shape:
// answered 422 with a list of problems, before the handler's own work.
struct ValidationError : std::runtime_error {
  struct Problem {
    std::string type;              // "missing", "int_parsing", "json_invalid", ...
    std::vector<std::string> loc;  // e.g. {"query", "lines"}
    std::string msg;
  };
  explicit ValidationError(std::vector<Problem> problems);
  std::vector<Problem> problems;
};

// Maps any failure of a handler to its answer; the one place that decides
// statuses. Unexpected failures are logged and answered 500.
Response error_response(std::exception_ptr failure);

// Parses an integer query parameter, `fallback` when absent; ValidationError
// when present but not an integer.
long long query_int(const Request& request, std::string_view name, long long fallback);

// Parses a JSON object body; ValidationError when not JSON or not an object.
Json parse_json_object(const std::string& body);

using Handler = std::function<Task<Response>(Request&)>;

// One accepted WebSocket connection. Messages are whole text frames; sends
// from several tasks are queued and go out one frame at a time.
class WebSocket {
 public:
  // Why the connection ended, as far as this side knows.
  enum class Ending { open, closed_by_peer, connection_lost, failed };
  virtual ~WebSocket() = default;
  // The next message; nothing once the connection has ended (see ending()).
  virtual Task<std::optional<std::string>> read() = 0;
  // Sends one message; true once it is on its way. False when the connection
  // is not open, fails, or the client does not take the message within the
  // send deadline, in which case the connection is dropped. Never throws.
  virtual Task<bool> send(std::shared_ptr<const std::string> text) = 0;
  // Queues one message behind those already queued and returns at once, so
  // the caller never waits on this client. False when the connection is not
  // open, or when its queue is full, in which case it is dropped; a client
  // whose oldest queued message has waited for the send deadline is dropped
  // too. Never throws.
  virtual bool post(std::shared_ptr<const std::string> text) = 0;
  // Starts a normal close when the connection is open; never throws.
  virtual void close() = 0;
  virtual bool is_open() const = 0;
  virtual Ending ending() const = 0;
  // The failure that ended the connection, if any.
  virtual std::string failure() const = 0;
};

using WebSocketHandler = std::function<Task<void>(std::shared_ptr<WebSocket>)>;

// What the API document (GET /openapi.json) tells a route's callers, given
// to the router for a registered route (Router::describe), so the document
// is made from the route table itself. Schemas are JSON Schema 2020-12
// (host/json_schema.hpp).
struct RouteDoc {
  // One answer the route gives: its status, when, and its JSON body's schema.
  struct Answer {
    int status = 200;
    std::string when{};
    Json schema{};  // null: no body described
  };
  // A query or path parameter (path parameters are taken from the pattern;
  // list one here only to say more about it).
  struct Parameter {
    std::string name{};
    std::string about{};
    Json schema{};  // null: text
  };
  struct Body {
    std::string media_type{};  // "application/json", "multipart/form-data"
    Json schema{};
    bool required = true;
  };

  std::string summary{};  // one line; a route without one is left out of the document
  std::string about{};    // more, where a line is not enough
  std::vector<Parameter> path{};
  std::vector<Parameter> query{};
  std::optional<Body> body{};
  std::vector<Answer> answers{};
  Json extensions = Json::object();  // "x-" members, such as a WebSocket's messages
};

// Routes by method and path pattern ("/job/{job_id}"). Unknown paths answer
// 404, known paths with another method 405.
class Router {
 public:
  void add(std::string method, std::string pattern, Handler handler);
  // A WebSocket endpoint at a fixed path; upgrades pass the same access
  // checks as every request.
  void add_websocket(std::string path, WebSocketHandler handler);
  // The WebSocket handler for a path, or null.
  const WebSocketHandler* websocket(std::string_view path) const;

  // Gives the registered route `method` `pattern` (a WebSocket endpoint: GET
  // and its path) its description. Throws std::logic_error when there is no
  // such route, so a description cannot outlive its route.
  void describe(std::string_view method, std::string_view pattern, RouteDoc doc);

  // One registered route as the API document lists it.
  struct Listing {
    std::string method;  // "GET" for a WebSocket endpoint (its upgrade request)
    std::string pattern;
    bool websocket = false;
    const RouteDoc* doc = nullptr;
  };
  // Every route in the order registered, WebSocket endpoints last; `doc`
  // has no summary until described. Valid while no route is added.
  std::vector<Listing> list() const;

  struct Match {
    const Handler* handler = nullptr;  // null: see status
    int status = 200;                  // 404 or 405 when no handler
    std::map<std::string, std::string> params;
  };
  Match match(std::string_view method, std::string_view path) const;
  // True when some route serves this path, with any method.
  bool knows_path(std::string_view path) const;

 private:
  struct Route {
    std::string method;
    std::string pattern;
    std::vector<std::string> segments;
    Handler handler;
    RouteDoc doc;
  };
  struct WebSocketRoute {
    std::string path;
    WebSocketHandler handler;
    RouteDoc doc;
  };
  static bool match_segments(const std::vector<std::string>& pattern, std::string_view path,
                             std::map<std::string, std::string>& params);
  std::vector<Route> routes_;
  std::vector<WebSocketRoute> websockets_;
};

}  // namespace vexmoor::http
