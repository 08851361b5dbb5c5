/*
 * Turns the settings of a sequence transcode into FFmpeg arguments, each flag followed by its
 * value, ready to be appended to a command line. The builders keep no state and can be called in
 * any order; an empty list means the option is left out. build_keyframe_args takes its number from
 * keyframe_interval, while keyframe_interval_of checks a JSON value for such an interval.
 */
#include "sequence/movie_tags.hpp"

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "common/errors.hpp"
#include "common/utf8.hpp"
#include "platform/system.hpp"
#include "sequence/timecode.hpp"

namespace vexmoor::sequence {
// Named, not anonymous: unity builds compile several files as one.
namespace movie_tag_rules {
namespace {

// Containers written by FFmpeg's QuickTime muxer.
bool quicktime_family(const std::string& output_path) {
  const std::string ext = ascii_lower(platform::path_from_utf8(output_path).extension().string());
  return ext == ".mp4" || ext == ".mov" || ext == ".m4v";
}

// The largest int, which a double holds exactly; the bound keeps the cast in keyframe_interval_of
// within range.
constexpr double MAX_KEYFRAME_INTERVAL = std::numeric_limits<int>::max();

}  // namespace
}  // namespace movie_tag_rules

std::vector<std::string> build_source_tag_args(const SequenceInfo& sequence,
                                               const SequenceTranscodeSettings& settings) {
  const std::int64_t first_frame = settings.start_frame.value_or(sequence.frame_range.first);
  const std::string reel = reel_name(sequence);
  return {"-timecode",       movie_start_timecode(sequence, settings),
          "-metadata",       fmt::format("first_frame={}", first_frame),
          "-metadata",       "reel_name=" + reel,
          "-metadata:s:v:0", "reel_name=" + reel};
}

std::vector<std::string> build_movflags_args(const SequenceTranscodeSettings& settings,
                                             const std::string& output_path) {
  // The container setting decides fast start and the file's extension decides the other flags, so
  // "mp4" with "a.MOV" gets all three.
  const bool fast_start = settings.container == "mp4";
  if (!movie_tag_rules::quicktime_family(output_path)) {
    if (fast_start) return {"-movflags", "+faststart"};
    return {};
  }
  // Reordered frames (B-frames) take negative composition offsets, so the
  // first picture is at 0 without an edit list hiding the encoder's delay.
  return {"-movflags",
          std::string(fast_start ? "+faststart" : "") + "+use_metadata_tags+negative_cts_offsets"};
}

int keyframe_interval(const SequenceTranscodeSettings& settings) {
  if (settings.keyframe_interval) return *settings.keyframe_interval;
  // Written as a negated comparison so that NaN, which fails every comparison, also ends up at 1.
  if (!(settings.fps >= 1.0) || !std::isfinite(settings.fps)) return 1;
  // A hair over a whole rate (24.0000001) still means that rate.
  return static_cast<int>(std::floor(settings.fps + 1e-6));
}

std::vector<std::string> build_keyframe_args(const SequenceTranscodeSettings& settings) {
  const std::string codec = ascii_lower(settings.codec);
  if (codec != "h264" && codec != "h265" && codec != "hevc") return {};
  return {"-g", std::to_string(keyframe_interval(settings))};
}

std::optional<int> keyframe_interval_of(const Json& value) {
  if (value.is_null()) return std::nullopt;
  if (value.is_number()) {
    // Reading as double lets 24 and 24.0 take the same path; 2.5 fails the trunc test and 0 the
    // lower bound. A string such as "24" is not a number and goes straight to the throw.
    const double number = value.get<double>();
    if (std::isfinite(number) && number == std::trunc(number) && number >= 1 &&
        number <= movie_tag_rules::MAX_KEYFRAME_INTERVAL)
      return static_cast<int>(number);
  }
  throw InvalidValueFailure(
      fmt::format("Invalid keyframeInterval: {} (a whole number of frames, at least 1)", value.dump()));
}

}  // namespace vexmoor::sequence
