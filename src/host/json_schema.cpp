/*
 * Builds JSON Schema fragments as plain JSON values, which callers nest to describe request bodies
 * and answers. The builders share no state: each takes its parts by value or const reference and
 * returns a new value. References are the one link by name: refusal and invalid_request point at
 * "Error" and "ValidationError", so components must keep returning schemas under exactly those
 * keys.
 */
#include "host/json_schema.hpp"

namespace vexmoor::http::schema {
namespace {

Json typed(const char* type, std::string_view about) {
  Json schema = {{"type", type}};
  if (!about.empty()) schema["description"] = about;
  return schema;
}

// Members a (always) and b (sometimes) give properties a and b but required ["a"]. Names must be
// distinct, since a repeated one replaces the earlier schema in properties. With no member always
// present, required is left out.
Json object_of(const std::vector<Member>& members, std::string_view about, bool closed) {
  Json properties = Json::object();
  Json required = Json::array();
  for (const auto& member : members) {
    properties[member.name] = member.schema;
    if (member.presence == Presence::always) required.push_back(member.name);
  }
  Json schema = {{"type", "object"}, {"properties", std::move(properties)}};
  if (!required.empty()) schema["required"] = std::move(required);
  if (closed) schema["additionalProperties"] = false;
  if (!about.empty()) schema["description"] = about;
  return schema;
}

}  // namespace

Json text(std::string_view about) {
  return typed("string", about);
}
Json integer(std::string_view about) {
  return typed("integer", about);
}
Json count(std::string_view about) {
  Json schema = typed("integer", about);
  schema["minimum"] = 0;
  return schema;
}

Json number(std::string_view about) {
  return typed("number", about);
}
Json boolean(std::string_view about) {
  return typed("boolean", about);
}

Json any(std::string_view about) {
  // Starts as an empty object, which accepts every value; a default Json would be null, which is
  // not a schema.
  Json schema = Json::object();
  if (!about.empty()) schema["description"] = about;
  return schema;
}

Json constant(Json value, std::string_view about) {
  Json schema = {{"const", std::move(value)}};
  if (!about.empty()) schema["description"] = about;
  return schema;
}

Json one_of_texts(const std::vector<std::string>& values, std::string_view about) {
  Json schema = typed("string", about);
  schema["enum"] = values;
  return schema;
}

Json array_of(Json items, std::string_view about) {
  Json schema = typed("array", about);
  schema["items"] = std::move(items);
  return schema;
}

// Only a schema whose type is a single name can be widened in place. Others, such as a ref, a
// constant or an already nullable schema, are wrapped in anyOf with a null alternative.
Json nullable(Json schema) {
  const auto type = schema.find("type");
  if (type == schema.end() || !type->is_string()) return {{"anyOf", {std::move(schema), {{"type", "null"}}}}};
  *type = Json::array({*type, "null"});
  // enum restricts values independently of type, so null must be listed too: ["a", "b"] becomes
  // ["a", "b", null].
  if (auto values = schema.find("enum"); values != schema.end()) values->push_back(nullptr);
  return schema;
}

// A value matching two of the schemas fails oneOf, so the alternatives must exclude each other.
Json one_of(std::vector<Json> schemas, std::string_view about) {
  Json schema = {{"oneOf", std::move(schemas)}};
  if (!about.empty()) schema["description"] = about;
  return schema;
}

Json ref(std::string_view name) {
  return {{"$ref", "#/components/schemas/" + std::string(name)}};
}

// Replaces a description already there, and sets it even when the text is empty, unlike the
// optional descriptions above.
Json about(Json schema, std::string_view text) {
  schema["description"] = text;
  return schema;
}

Json record(const std::vector<Member>& members, std::string_view about) {
  return object_of(members, about, true);
}

Json open_record(const std::vector<Member>& members, std::string_view about) {
  return object_of(members, about, false);
}

Json components() {
  // The shapes error_response gives (http.cpp).
  const Json problem =
      record({{"type", text("What is wrong: \"missing\", \"int_parsing\", \"json_invalid\", ...")},
              {"loc", array_of(text(), "Where: \"body\" or \"query\", then the member's names")},
              {"msg", text("The problem in words")}});
  return {
      {"Error", record({{"detail", text("What went wrong, in words")}}, "A refused or failed request")},
      {"ValidationError", record({{"detail", array_of(problem)}},
                                 "A request whose body, form or parameters do not have the declared shape")}};
}

RouteDoc::Answer answer(int status, std::string when, Json body) {
  return {status, std::move(when), std::move(body)};
}

RouteDoc::Answer refusal(int status, std::string when) {
  return {status, std::move(when), ref("Error")};
}

RouteDoc::Answer invalid_request(std::string when) {
  return {422, std::move(when), ref("ValidationError")};
}

}  // namespace vexmoor::http::schema
