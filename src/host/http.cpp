/*
 * Turns a method and path into a registered handler, helps that handler read its input, and turns
 * what it throws into an answer. Routes are registered first, with `add` before `describe`;
 * `match` then yields a handler pointer and path parameters, or a 404 or 405 status. Body and
 * parameter helpers report bad input by throwing `HttpError` or `ValidationError`, which
 * `error_response` maps to a status and a JSON `detail`. Handler and description pointers handed
 * out point into the router's vectors, so adding a route of the same kind can invalidate them.
 */
#include "host/http.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "common/errors.hpp"
#include "common/log.hpp"

namespace vexmoor::http {
namespace {

// The size test comes first because `std::equal` takes its length from `a` alone and would read
// past a shorter `b`.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Empty parts are dropped, so "/job//7/" gives "job" and "7", and "/" gives nothing. The parts are
// views into `path` and must not outlive it.
std::vector<std::string_view> split_path(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (end > start) parts.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

Json problems_json(const std::vector<ValidationError::Problem>& problems) {
  Json list = Json::array();
  for (const auto& p : problems) list.push_back({{"type", p.type}, {"loc", p.loc}, {"msg", p.msg}});
  return list;
}

}  // namespace

std::optional<std::string> Request::header(std::string_view name) const {
  for (const auto& [key, value] : headers)
    if (iequals(key, name)) return value;
  return std::nullopt;
}

std::optional<std::string> Request::query_param(std::string_view name) const {
  for (const auto& [key, value] : query)
    if (key == name) return value;
  return std::nullopt;
}

Task<std::string> Request::read_body(std::size_t limit) {
  std::string data;
  if (body == nullptr) co_return data;
  // An oversized announced length is refused before any byte is read. The count in the loop is
  // still needed for bodies that announce no length; a body of exactly `limit` bytes passes.
  if (auto announced = body->content_length(); announced && *announced > limit)
    throw HttpError(413, "Request body too large");
  char chunk[16384];
  for (;;) {
    std::size_t n = co_await body->read_some(std::span<char>(chunk, sizeof chunk));
    if (n == 0) break;
    if (data.size() + n > limit) throw HttpError(413, "Request body too large");
    data.append(chunk, n);
  }
  co_return data;
}

Response Response::json(const Json& value, int status) {
  Response r;
  r.status = status;
  // With the `replace` handler, invalid UTF-8 in a string becomes U+FFFD; the default handler
  // would throw while the answer is being built.
  r.body = value.dump(-1, ' ', false, Json::error_handler_t::replace);
  return r;
}

Response Response::text(std::string body, int status) {
  Response r;
  r.status = status;
  r.content_type = "text/plain; charset=utf-8";
  r.body = std::move(body);
  return r;
}

// The base class is initialised before the members, so the message is taken from `detail_value`
// before it is moved into `detail`.
HttpError::HttpError(int status_code, Json detail_value)
    : std::runtime_error(detail_value.is_string()
                             ? detail_value.get<std::string>()
                             : detail_value.dump(-1, ' ', false, Json::error_handler_t::replace)),
      status(status_code),
      detail(std::move(detail_value)) {}

ValidationError::ValidationError(std::vector<Problem> list)
    : std::runtime_error("request validation failed"), problems(std::move(list)) {}

// The specific types must be caught before `std::exception`, which would otherwise turn their 4xx
// answers into 500. The text of an unexpected failure goes to the log and not to the client.
Response error_response(std::exception_ptr failure) {
  static const auto log = logging::get("host.http");
  try {
    std::rethrow_exception(failure);
  } catch (const HttpError& e) {
    return Response::json({{"detail", e.detail}}, e.status);
  } catch (const ServiceStopping& e) {
    return Response::json({{"detail", e.what()}}, 503);
  } catch (const ValidationError& e) {
    return Response::json({{"detail", problems_json(e.problems)}}, 422);
  } catch (const std::exception& e) {
    LOG_ERROR(log, "Unhandled error while serving a request: {}", e.what());
  } catch (...) {
    LOG_ERROR(log, "Unhandled error while serving a request");
  }
  return Response::json({{"detail", "Internal Server Error"}}, 500);
}

long long query_int(const Request& request, std::string_view name, long long fallback) {
  auto text = request.query_param(name);
  if (!text) return fallback;
  std::string_view s = *text;
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  // `from_chars` accepts a leading minus but not a plus, so " +40 " is reduced to "40" first.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  long long value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  // Text left over ("12x"), a value too large for `long long` and a present but empty parameter
  // are all errors; `fallback` serves only an absent one.
  if (s.empty() || ec != std::errc() || end != s.data() + s.size())
    throw ValidationError({{"int_parsing",
                            {"query", std::string(name)},
                            "Input should be a valid integer, unable to parse string as an integer"}});
  return value;
}

Json parse_json_object(const std::string& body) {
  // The `false` makes a syntax error return a discarded value instead of throwing the library's
  // own exception, which would be answered 500.
  Json value = Json::parse(body, nullptr, false);
  if (value.is_discarded()) throw ValidationError({{"json_invalid", {"body"}, "JSON decode error"}});
  if (!value.is_object())
    throw ValidationError({{"model_attributes_type", {"body"}, "Input should be a valid dictionary"}});
  return value;
}

void Router::add(std::string method, std::string pattern, Handler handler) {
  Route route{std::move(method), std::move(pattern), {}, std::move(handler), {}};
  // Reads `route.pattern` because the parameter has been moved from. Segments are stored as
  // strings, since views could dangle once the route is moved into the vector.
  for (auto part : split_path(route.pattern)) route.segments.emplace_back(part);
  routes_.push_back(std::move(route));
}

bool Router::match_segments(const std::vector<std::string>& pattern, std::string_view path,
                            std::map<std::string, std::string>& params) {
  auto parts = split_path(path);
  if (parts.size() != pattern.size()) return false;
  // Captures are gathered apart, so `params` stays untouched when a later segment fails. Pattern
  // "/job/{job_id}" on "/job/42" gives job_id = "42"; a bare "{}" is matched literally.
  std::map<std::string, std::string> found;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const std::string& seg = pattern[i];
    if (seg.size() > 2 && seg.front() == '{' && seg.back() == '}') {
      found[seg.substr(1, seg.size() - 2)] = std::string(parts[i]);
    } else if (seg != parts[i]) {
      return false;
    }
  }
  params = std::move(found);
  return true;
}

Router::Match Router::match(std::string_view method, std::string_view path) const {
  Match result;
  result.status = 404;
  for (const auto& route : routes_) {
    std::map<std::string, std::string> params;
    if (!match_segments(route.segments, path, params)) continue;
    if (route.method == method) {
      result.handler = &route.handler;
      result.status = 200;
      result.params = std::move(params);
      return result;
    }
    // The search goes on after a wrong method, because a later route may serve the same path: with
    // GET then DELETE registered on one pattern, a DELETE passes through 405 and ends at 200.
    // Among routes that fit both, the first registered wins.
    result.status = 405;
  }
  return result;
}

void Router::add_websocket(std::string path, WebSocketHandler handler) {
  websockets_.push_back({std::move(path), std::move(handler), {}});
}

// Paths are compared as whole text, so unlike in `match_segments` a trailing slash makes a
// different path.
const WebSocketHandler* Router::websocket(std::string_view path) const {
  for (const auto& route : websockets_)
    if (route.path == path) return &route.handler;
  return nullptr;
}

// The pattern must be spelled as registered, parameter names included. Describing a route again
// replaces its earlier description.
void Router::describe(std::string_view method, std::string_view pattern, RouteDoc doc) {
  for (auto& route : routes_) {
    if (route.method == method && route.pattern == pattern) {
      route.doc = std::move(doc);
      return;
    }
  }
  for (auto& route : websockets_) {
    if (method == "GET" && route.path == pattern) {
      route.doc = std::move(doc);
      return;
    }
  }
  throw std::logic_error(std::string("No route ") + std::string(method) + " " + std::string(pattern) +
                         " to describe");
}

std::vector<Router::Listing> Router::list() const {
  std::vector<Listing> listed;
  for (const auto& route : routes_) listed.push_back({route.method, route.pattern, false, &route.doc});
  for (const auto& route : websockets_) listed.push_back({"GET", route.path, true, &route.doc});
  return listed;
}

// WebSocket paths are not counted here; `params` is only scratch space for the matcher.
bool Router::knows_path(std::string_view path) const {
  std::map<std::string, std::string> params;
  return std::any_of(routes_.begin(), routes_.end(),
                     [&](const Route& r) { return match_segments(r.segments, path, params); });
}

}  // namespace vexmoor::http
