#pragma once
// What a sequence transcode refuses before it starts anything: settings it
// cannot run with, frame ranges outside the shot, formats this FFmpeg cannot
// decode. The same checks serve the request (before a job exists) and the
// worker (a job reloaded with such values).
#include <optional>
#include <string>
#include <vector>

#include "sequence/sequence_info.hpp"

namespace vexmoor::sequence {

// A settings value that would fail the transcode, named by its job settings
// key ("fps", "container", ...).
struct SettingsProblem {
  std::string key;
  std::string message;
};

// Values a transcode cannot run with: a frame rate or gamma of 0 or less, a
// container that is not a plain extension (when the codec uses one), a
// burn-in text holding control characters, colour names without a config.
std::vector<SettingsProblem> settings_problems(const SequenceTranscodeSettings& settings);

// Why the settings' frame range cannot be encoded from this sequence: a
// start before the first frame, an end after the last, an end below the
// start, or more held frames than frames present. Nothing when it can.
std::optional<SettingsProblem> frame_range_problem(const SequenceInfo& sequence,
                                                   const SequenceTranscodeSettings& settings);

// Throws RuntimeFailure with the frames' own problem when probing found one
// (sequence.error: an empty or truncated frame, a variant FFmpeg cannot
// decode), or naming the format when this FFmpeg has no decoder for it.
void check_decodable(const SequenceInfo& sequence);

// True when the codec takes its extension from `container` (ProRes and
// DNxHR always write .mov).
bool uses_container(const SequenceTranscodeSettings& settings);

// Throws InvalidValueFailure "Invalid container: ..." unless `container` is
// a plain extension (letters and digits).
void check_container(const std::string& container);

}  // namespace vexmoor::sequence
