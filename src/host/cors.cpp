/*
 * Answers the browser's cross-origin questions: a preflight gets a complete answer of its own, and
 * an ordinary answer gets the headers that let the page read it. Nothing here decides whether an
 * origin is welcome, so both paths belong after the access policy has accepted the request. The
 * caller tests is_preflight before it calls preflight.
 */
#include "host/cors.hpp"

#include <string_view>

namespace vexmoor::host::cors {
namespace {

bool method_allowed(std::string_view method) {
  for (std::string_view m : {"GET", "POST", "PUT", "DELETE", "OPTIONS", "PATCH"})
    if (m == method) return true;
  return false;
}

}  // namespace

bool is_preflight(const http::Request& request) {
  return request.method == "OPTIONS" && request.header("Origin") &&
         request.header("Access-Control-Request-Method");
}

http::Response preflight(const http::Request& request) {
  // is_preflight must have returned true for this request: origin is dereferenced below without a
  // test, which is undefined when the header is absent.
  const auto origin = request.header("Origin");
  const auto method = request.header("Access-Control-Request-Method").value_or("");
  // The comparison is case-sensitive, so PATCH passes and patch gets the 400; the headers below
  // are added either way.
  auto response = method_allowed(method) ? http::Response::text("OK")
                                         : http::Response::text("Disallowed CORS method", 400);
  response.headers.emplace_back("Access-Control-Allow-Origin", *origin);
  response.headers.emplace_back("Vary", "Origin");
  response.headers.emplace_back("Access-Control-Allow-Methods", ALLOWED_METHODS);
  // Any request header is allowed: answer with the ones asked for.
  if (auto asked = request.header("Access-Control-Request-Headers"); asked && !asked->empty())
    response.headers.emplace_back("Access-Control-Allow-Headers", *asked);
  response.headers.emplace_back("Access-Control-Max-Age", std::to_string(MAX_AGE_SECONDS));
  return response;
}

void decorate(http::Response& response, const std::optional<std::string>& origin) {
  if (!origin) return;
  response.headers.emplace_back("Access-Control-Allow-Origin", *origin);
  response.headers.emplace_back("Vary", "Origin");
  response.headers.emplace_back("Access-Control-Expose-Headers", "*");
}

}  // namespace vexmoor::host::cors
