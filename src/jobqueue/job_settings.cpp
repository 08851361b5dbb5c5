/*
 * Reads a job's kind and quality from loosely typed JSON. The kind is lenient: anything unexpected
 * means video. The quality is strict: each key is looked up with its default as fallback, then
 * converted, and the first unusable value throws.
 */
#include "jobqueue/job_settings.hpp"

#include <cmath>

#include <fmt/format.h>

#include "common/errors.hpp"

namespace vexmoor::jobqueue {
namespace {

std::optional<std::string> text_value(const Json& value, const char* key) {
  if (value.is_null()) return std::nullopt;
  if (value.is_string()) return value.get<std::string>();
  throw InvalidValueFailure(fmt::format("Invalid {}: {}", key, value.dump()));
}

std::optional<std::int64_t> integer_value(const Json& value, const char* key) {
  if (value.is_null()) return std::nullopt;
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_float()) {
    // Only whole numbers inside the 64-bit range convert (beyond it the cast is undefined).
    const double number = value.get<double>();
    // 23.0 becomes 23, while 23.5 and NaN fail here and reach the throw below. The upper bound is
    // exclusive because 2^63 is one more than the largest int64.
    if (number == std::trunc(number) && number >= -0x1p63 && number < 0x1p63)
      return static_cast<std::int64_t>(number);
  }
  throw InvalidValueFailure(fmt::format("Invalid {}: {}", key, value.dump()));
}

// The result may refer to a temporary made for `fallback`, so use it within the calling
// expression. A null under the key beats the fallback and leaves the field empty.
const Json& setting_or(const Json& settings, const char* key, const Json& fallback) {
  auto it = settings.find(key);
  return it != settings.end() ? *it : fallback;
}

}  // namespace

JobKind kind_of(const std::optional<Json>& settings) {
  if (!settings || !settings->is_object()) return JobKind::Video;
  const auto flag = settings->find(IMAGE_SEQUENCE_KEY);
  // The type is tested first because get<bool> throws on a non-boolean; 1 or "true" thus gives a
  // video.
  const bool sequence = flag != settings->end() && flag->is_boolean() && flag->get<bool>();
  return sequence ? JobKind::ImageSequence : JobKind::Video;
}

JobQuality quality_of(const Json& settings, const config::QualitySettings& defaults) {
  JobQuality quality;
  quality.preset = text_value(setting_or(settings, "preset", defaults.preset), "preset");
  quality.crf = integer_value(setting_or(settings, "crf", defaults.crf), "crf");
  quality.max_width = integer_value(setting_or(settings, "maxWidth", defaults.max_width), "maxWidth");
  quality.max_height = integer_value(setting_or(settings, "maxHeight", defaults.max_height), "maxHeight");
  return quality;
}

}  // namespace vexmoor::jobqueue
