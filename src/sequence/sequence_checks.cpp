/*
 * Validates a sequence job from three sides: its settings alone, its frame range against the
 * frames found, and whether those frames can be decoded. Settings problems are gathered into a
 * list so that one pass reports them together, while the range check stops at its first finding
 * because its later steps rely on the earlier ones. The decode check throws instead, and depends
 * on what probing left in the sequence. Nothing here changes its arguments or keeps state between
 * calls.
 */
#include "sequence/sequence_checks.hpp"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "common/errors.hpp"
#include "sequence/gap_fill.hpp"
#include "transcoder/text.hpp"

namespace vexmoor::sequence {
namespace {

using transcoder::decimal_text;

constexpr std::size_t MAX_CONTAINER_LENGTH = 16;

}  // namespace

void check_container(const std::string& container) {
  // The empty test is needed because all_of is true for an empty string. Taking unsigned char
  // keeps bytes above 0x7F from reaching isalnum as negative values, which is undefined.
  const bool plain =
      !container.empty() && container.size() <= MAX_CONTAINER_LENGTH &&
      std::all_of(container.begin(), container.end(), [](unsigned char c) { return std::isalnum(c) != 0; });
  if (!plain)
    throw InvalidValueFailure(
        fmt::format("Invalid container: \"{}\" is not a file extension such as mp4 or mov", container));
}

bool uses_container(const SequenceTranscodeSettings& settings) {
  return !(settings.codec.starts_with("prores") || settings.codec == "dnxhd");
}

std::vector<SettingsProblem> settings_problems(const SequenceTranscodeSettings& settings) {
  std::vector<SettingsProblem> problems;
  // Written as a negated comparison so that NaN, which compares false with everything, is refused
  // too.
  if (!(settings.fps > 0.0))
    problems.push_back({"fps", fmt::format("Invalid frame rate: {}", decimal_text(settings.fps))});
  if (!(settings.gamma > 0.0))
    problems.push_back({"gamma", fmt::format("Invalid gamma: {}", decimal_text(settings.gamma))});
  if (uses_container(settings)) {
    // The exception becomes a list entry here, so the checks below still run.
    try {
      check_container(settings.container);
    } catch (const InvalidValueFailure& e) {
      problems.push_back({"container", e.what()});
    }
  }
  // Line breaks and tabs count as control characters; UTF-8 bytes from 0x80 up pass.
  if (settings.burn_in_text && std::any_of(settings.burn_in_text->begin(), settings.burn_in_text->end(),
                                           [](unsigned char c) { return c < 0x20 || c == 0x7F; })) {
    problems.push_back({"burnInText", "Invalid burnInText: control characters cannot be drawn"});
  }
  // Colour names mean nothing without a config; ignoring them would make a
  // movie in colours the artist did not ask for.
  if (!settings.ocio_config) {
    const std::pair<const char*, const std::optional<std::string>*> names[] = {
        {"inputColorSpace", &settings.input_color_space},
        {"display", &settings.display},
        {"view", &settings.view}};
    for (const auto& [key, value] : names) {
      // An empty name counts as unset.
      if (*value && !(*value)->empty())
        problems.push_back(
            {key, fmt::format("Invalid {}: no OpenColorIO config is active (set ocioConfig or OCIO)", key)});
    }
  }
  return problems;
}

std::optional<SettingsProblem> frame_range_problem(const SequenceInfo& sequence,
                                                   const SequenceTranscodeSettings& settings) {
  const FrameRange& range = sequence.frame_range;
  const std::int64_t start = settings.start_frame.value_or(range.first);
  const std::int64_t end = settings.end_frame.value_or(range.last);
  if (start < range.first)
    return SettingsProblem{"startFrame",
                           fmt::format("Start frame {} is before the first frame {}", start, range.first)};
  if (end > range.last)
    return SettingsProblem{"endFrame",
                           fmt::format("End frame {} is after the last frame {}", end, range.last)};
  // Also catches a start past the last frame: for frames 1-10, start 12 with no end gives end 10.
  if (end < start)
    return SettingsProblem{"endFrame", fmt::format("End frame {} is before the start frame {}", end, start)};
  const RangeCount count = count_range(sequence, start, end);
  // A tie passes: 5 missing with 5 present is accepted, 6 with 4 is refused.
  if (count.missing > count.present)
    return SettingsProblem{
        "startFrame", fmt::format("Frames {}-{} would hold {} missing frames with only {} present", start,
                                  end, count.missing, count.present)};
  return std::nullopt;
}

void check_decodable(const SequenceInfo& sequence) {
  if (sequence.error) throw RuntimeFailure(*sequence.error);
  // A codec_name still empty, as before probing, passes.
  if (sequence.codec_name == "unknown")
    throw RuntimeFailure(
        fmt::format("Unsupported frame format {}: this FFmpeg cannot decode it", sequence.suffix));
}

}  // namespace vexmoor::sequence
