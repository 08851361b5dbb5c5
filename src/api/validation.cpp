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

std::variant<std::uint64_t, CountRefusal> read_count(const Json& value) {
  static constexpr CountRefusal NEGATIVE{"greater_than_equal", "Input should be greater than or equal to 0"};
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer()) {
    const auto number = value.get<std::int64_t>();
    if (number < 0) return NEGATIVE;
    return static_cast<std::uint64_t>(number);
  }
  if (!value.is_number_float()) return CountRefusal{"int_type", "Input should be a valid integer"};
  const double number = value.get<double>();
  if (!std::isfinite(number) || std::floor(number) != number)
    return CountRefusal{"int_from_float",
                        "Input should be a valid integer, got a number with a fractional part"};
  if (number < 0) return NEGATIVE;
  if (number >= 18446744073709551615.0) return UINT64_MAX;
  return static_cast<std::uint64_t>(number);
}

std::uint64_t required_count(const Json& body, const char* key) {
  const auto it = body.find(key);
  if (it == body.end()) refuse(key, "missing", "Field required");
  const auto count = read_count(*it);
  if (const auto* refusal = std::get_if<CountRefusal>(&count)) refuse(key, refusal->type, refusal->message);
  return std::get<std::uint64_t>(count);
}

}  // namespace vexmoor::api
