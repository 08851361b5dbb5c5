#include <cmath>
#include <cstdlib>

#include "api/logs.hpp"
#include "api/routes.hpp"
#include "api/validation.hpp"
#include "common/errors.hpp"
#include "common/log.hpp"
#include "config/settings.hpp"
#include "platform/system.hpp"
#include "sequence/movie_tags.hpp"

namespace vexmoor::api {
namespace {

[[noreturn]] void refuse_quality(const char* key, const char* type, const char* msg) {
  throw http::ValidationError({{type, {"body", "quality", key}, msg}});
}

// Job creation reads these defaults with their types: a wrong one stored
// here would fail every later job, so the whole request is refused instead.
void check_quality_types(const Json& quality) {
  // Missing and null values pass; only a value of the wrong type is refused.
  for (const char* key : {"crf", "maxWidth", "maxHeight"}) {
    const auto it = quality.find(key);
    if (it == quality.end() || it->is_null() || it->is_number_integer()) continue;
    // 1080.0 counts as whole, 1080.5 does not. The float test comes first so that get<double>() is
    // not tried on a string.
    const bool whole = it->is_number_float() && std::trunc(it->get<double>()) == it->get<double>();
    if (!whole) refuse_quality(key, "int_type", "Input should be a valid integer");
  }
  const auto preset = quality.find("preset");
  if (preset != quality.end() && !preset->is_null() && !preset->is_string())
    refuse_quality("preset", "string_type", "Input should be a valid string");
}

// A whole number of frames of at least 1, or null for the default (a
// keyframe every second): any other value would fail every sequence job.
void check_keyframe_interval(const Json& sequence) {
  const auto interval = sequence.find("keyframeInterval");
  if (interval == sequence.end() || interval->is_null()) return;
  const bool whole = interval->is_number() && std::trunc(interval->get<double>()) == interval->get<double>();
  if (!whole)
    throw http::ValidationError(
        {{"int_type", {"body", "imageSequence", "keyframeInterval"}, "Input should be a valid integer"}});
  try {
    sequence::keyframe_interval_of(*interval);
  } catch (const InvalidValueFailure& e) {
    throw http::ValidationError(
        {{"greater_than_equal", {"body", "imageSequence", "keyframeInterval"}, e.what()}});
  }
}

// Sequence jobs read this default as a boolean; anything else would fail them all.
void check_image_sequence_types(const Json& sequence) {
  const auto timecode = sequence.find("burnInTimecode");
  if (timecode != sequence.end() && !timecode->is_boolean())
    throw http::ValidationError(
        {{"bool_type", {"body", "imageSequence", "burnInTimecode"}, "Input should be a valid boolean"}});
  check_keyframe_interval(sequence);
}

// An empty object is treated like a missing one, so it adds no key to the update.
std::optional<Json> optional_nonempty_object(const Json& body, const char* key) {
  auto value = optional_object(body, key);
  if (value && value->empty()) return std::nullopt;
  return value;
}

}  // namespace

void add_settings_routes(http::Router& router) {
  router.add("GET", "/settings", [](http::Request&) -> Task<http::Response> {
    co_return http::Response::json(config::to_file_json(config::get_settings()));
  });

  router.add("PUT", "/settings", [](http::Request& request) -> Task<http::Response> {
    const Json body = http::parse_json_object(co_await request.read_body(MAX_JSON_BODY));
    Json update = Json::object();
    if (auto quality = optional_nonempty_object(body, "quality")) {
      check_quality_types(*quality);
      update["quality"] = *quality;
    }
    if (auto sequence = optional_nonempty_object(body, "imageSequence")) {
      check_image_sequence_types(*sequence);
      update["imageSequence"] = *sequence;
    }
    if (auto use_gpu = optional_bool(body, "useGpu")) update["useGpu"] = *use_gpu;
    if (auto threads = optional_text(body, "cpuThreads")) update["cpuThreads"] = *threads;
    if (auto background = optional_bool(body, "background")) update["background"] = *background;
    if (auto ocio_config = optional_text(body, "ocioConfig")) update["ocioConfig"] = *ocio_config;
    if (auto tone_mapping = optional_bool(body, "hdrToneMapping")) update["hdrToneMapping"] = *tone_mapping;
    try {
      config::update_settings(update);
    } catch (const std::exception& e) {
      // The change stays in effect for this run (see update_settings); the file keeps the old values.
      LOG_ERROR(routes_log(), "Failed to save settings: {}", e.what());
      throw http::HttpError(500, std::string("Settings not saved: ") + e.what());
    }
    co_return http::Response::json({{"success", true}});
  });

  router.add("POST", "/auth/token", [](http::Request& request) -> Task<http::Response> {
    const Json body = http::parse_json_object(co_await request.read_body(MAX_JSON_BODY));
    const std::string token = required_text(body, "token");
    config::get_settings().auth_token = token;
    platform::set_env("AUTH_TOKEN", token);
    LOG_INFO(routes_log(), "Auth token updated at runtime");
    co_return http::Response::json({{"success", true}});
  });
}

}  // namespace vexmoor::api
