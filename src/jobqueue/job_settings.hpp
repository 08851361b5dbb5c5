#pragma once
// What a new job takes from the settings object it is created with: its kind
// and its quality. A key counts as present whatever its value, null included.
#include <cstdint>
#include <optional>
#include <string>

#include "config/settings.hpp"
#include "jobqueue/job.hpp"

namespace vexmoor::jobqueue {

// The key POST /transcode-sequence sets to true; it stays in the stored
// settings as it is.
inline constexpr const char* IMAGE_SEQUENCE_KEY = "_is_image_sequence";

// An image sequence when the settings say so with true; else a video.
JobKind kind_of(const std::optional<Json>& settings);

struct JobQuality {
  std::optional<std::string> preset;
  std::optional<std::int64_t> crf;
  std::optional<std::int64_t> max_width;
  std::optional<std::int64_t> max_height;
};

// `preset`, `crf`, `maxWidth` and `maxHeight` of `settings` where present,
// else the user's defaults. Text and whole numbers are what the row can
// hold; anything else throws InvalidValueFailure "Invalid {key}: {value}".
JobQuality quality_of(const Json& settings, const config::QualitySettings& defaults);

}  // namespace vexmoor::jobqueue
