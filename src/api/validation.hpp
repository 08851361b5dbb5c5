#pragma once
// Shape checks for request bodies: a member of the wrong type or a missing
// required one is a ValidationError (422) before the handler does anything.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "host/http.hpp"

namespace vexmoor::api {

using Json = nlohmann::ordered_json;

// A required text member.
std::string required_text(const Json& body, const char* key);
// An optional text member (absent or null gives nothing).
std::optional<std::string> optional_text(const Json& body, const char* key);
// An optional object member (absent or null gives nothing).
std::optional<Json> optional_object(const Json& body, const char* key);
// An optional boolean member (absent or null gives nothing).
std::optional<bool> optional_bool(const Json& body, const char* key);
// Why a value is not a count: the refusal's type and message.
struct CountRefusal {
  const char* type;
  const char* message;
};
// A whole number of at least 0 (3.0 counts; numbers too large to hold give
// the largest one), or why the value is not one. The one rule for a count
// however it arrives (request body or WebSocket message).
std::variant<std::uint64_t, CountRefusal> read_count(const Json& value);
// A required count member (read_count).
std::uint64_t required_count(const Json& body, const char* key);

}  // namespace vexmoor::api
