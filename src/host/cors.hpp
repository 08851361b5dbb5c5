#pragma once
// Cross-origin answers for origins the access policy has let through: the
// request's own origin is echoed (never "*"), with Vary: Origin, so a cached
// answer for one origin is never reused for another.
#include <optional>
#include <string>

#include "host/http.hpp"

namespace vexmoor::host::cors {

inline constexpr const char* ALLOWED_METHODS = "GET, POST, PUT, DELETE, OPTIONS, PATCH";
inline constexpr int MAX_AGE_SECONDS = 3600;

// An OPTIONS request carrying Origin and Access-Control-Request-Method.
bool is_preflight(const http::Request& request);

// The preflight answer: 200 "OK", or 400 for a method outside ALLOWED_METHODS.
http::Response preflight(const http::Request& request);

// Adds the cross-origin headers of an ordinary answer when the request had
// an Origin.
void decorate(http::Response& response, const std::optional<std::string>& origin);

}  // namespace vexmoor::host::cors
