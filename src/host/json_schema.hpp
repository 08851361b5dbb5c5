#pragma once
// Builders for the JSON Schema 2020-12 pieces that describe request bodies
// and answers in RouteDoc, and the refusals every route shares: the
// {"detail": ...} object and the 422 list of problems (http.hpp).
#include <string>
#include <string_view>
#include <vector>

#include "host/http.hpp"

namespace vexmoor::http::schema {

Json text(std::string_view about = {});
Json integer(std::string_view about = {});
// A whole number of at least 0.
Json count(std::string_view about = {});
Json number(std::string_view about = {});
Json boolean(std::string_view about = {});
// Any JSON value.
Json any(std::string_view about = {});
// Exactly this value.
Json constant(Json value, std::string_view about = {});
// One of these texts.
Json one_of_texts(const std::vector<std::string>& values, std::string_view about = {});
Json array_of(Json items, std::string_view about = {});
// The schema, or null.
Json nullable(Json schema);
// Exactly one of the schemas.
Json one_of(std::vector<Json> schemas, std::string_view about = {});
// A shared schema of the document by name: "#/components/schemas/<name>".
Json ref(std::string_view name);
// The schema with a description.
Json about(Json schema, std::string_view text);

enum class Presence { always, sometimes };
inline constexpr Presence sometimes = Presence::sometimes;
struct Member {
  std::string name;
  Json schema;
  Presence presence = Presence::always;
};
// An object of these members and no others, those present always required:
// the answers and messages the service builds.
Json record(const std::vector<Member>& members, std::string_view about = {});
// An object of which these members are read; any other member is allowed
// and ignored, as request bodies are.
Json open_record(const std::vector<Member>& members, std::string_view about = {});

// The shared schemas the answers below refer to, by name.
Json components();

// An answer with this status whose body has this schema.
RouteDoc::Answer answer(int status, std::string when, Json body);
// A failure answered {"detail": <text>}; `when` gives the text or the case.
RouteDoc::Answer refusal(int status, std::string when);
// 422: the body, form or parameters do not have the declared shape.
RouteDoc::Answer invalid_request(std::string when = "The request does not have the declared shape");

}  // namespace vexmoor::http::schema
