/*
 * Reads typed members out of a JSON request body and turns a missing or mistyped one into a
 * ValidationError that names the member under "body". The optional readers share a lookup that
 * treats null as absent; the required ones look the key up themselves, so null there is a type
 * error.
 */
#include "api/validation.hpp"

#include <cmath>

namespace vexmoor::api {
namespace {

[[noreturn]] void refuse(const char* key, const char* type, const char* msg) {
  throw http::ValidationError({{type, {"body", key}, msg}});
}

const Json* member(const Json& body, const char* key) {
  auto it = body.find(key);
  return it == body.end() || it->is_null() ? nullptr : &*it;
}

}  // namespace

std::string required_text(const Json& body, const char* key) {
  auto it = body.find(key);
  if (it == body.end()) refuse(key, "missing", "Field required");
  if (!it->is_string()) refuse(key, "string_type", "Input should be a valid string");
  return it->get<std::string>();
}

std::optional<std::string> optional_text(const Json& body, const char* key) {
  const Json* value = member(body, key);
  if (value == nullptr) return std::nullopt;
  if (!value->is_string()) refuse(key, "string_type", "Input should be a valid string");
  return value->get<std::string>();
}

std::optional<Json> optional_object(const Json& body, const char* key) {
  const Json* value = member(body, key);
  if (value == nullptr) return std::nullopt;
  if (!value->is_object()) refuse(key, "dict_type", "Input should be a valid dictionary");
  return *value;
}

std::optional<bool> optional_bool(const Json& body, const char* key) {
  const Json* value = member(body, key);
  if (value == nullptr) return std::nullopt;
  if (!value->is_boolean()) refuse(key, "bool_type", "Input should be a valid boolean");
  return value->get<bool>();
}

std::uint64_t required_count(const Json& body, const char* key) {
  const auto it = body.find(key);
  if (it == body.end()) refuse(key, "missing", "Field required");
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  // Parsed JSON text stores non-negative integers as unsigned, so a signed one here is negative,
  // such as -1.
  if (it->is_number_integer()) refuse(key, "greater_than_equal", "Input should be greater than or equal to 0");
  if (!it->is_number_float()) refuse(key, "int_type", "Input should be a valid integer");
  const double value = it->get<double>();
  // The fraction test comes before the sign test, so -0.5 is reported as a fraction and -2.0 as
  // below 0.
  if (!std::isfinite(value) || std::floor(value) != value)
    refuse(key, "int_from_float", "Input should be a valid integer, got a number with a fractional part");
  if (value < 0) refuse(key, "greater_than_equal", "Input should be greater than or equal to 0");
  // As a double this literal rounds to 2^64, so 1e20 gives UINT64_MAX and whatever reaches the
  // cast fits; casting a larger double would be undefined behaviour.
  if (value >= 18446744073709551615.0) return UINT64_MAX;
  return static_cast<std::uint64_t>(value);
}

}  // namespace vexmoor::api
