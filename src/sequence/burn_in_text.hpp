#pragma once
// The frame-counter burn-in: one drawtext with the shipped font that writes
// "Frame: N | <time> | <label>" at the bottom left of every frame, where
// <time> is the frame's time stamp or its SMPTE timecode.
#include <cstdint>
#include <optional>
#include <string>

#include "sequence/sequence_info.hpp"

namespace vexmoor::sequence {

// Whether the movie gets the burn-in: asked for the frame counter, or for
// the timecode (which the counter's text carries).
bool draws_burn_in(const SequenceTranscodeSettings& settings);

struct BurnInText {
  std::int64_t first_number = 1;  // the frame number drawn on output frame 0
  // The timecode of output frame 0, in frames since 00:00:00:00 at `fps`;
  // absent: the time stamp (hours, minutes, seconds, milliseconds) is drawn.
  std::optional<std::int64_t> first_timecode_frames;
  double fps = 24.0;
  std::optional<std::string> label;  // drawn as typed; empty or absent: none
};

// drawtext's text (at its expansion level, before the filter-graph
// escaping) that draws on output frame n the timecode timecode_text gives
// for first_frames + n at fps: "HH:MM:SS:FF", ";" before the frames at the
// drop-frame rates, hours wrapping at 24. Evaluated by drawtext per frame.
std::string timecode_expansion(std::int64_t first_frames, double fps);

// The whole drawtext filter of the burn-in.
std::string burn_in_drawtext(const BurnInText& text);

}  // namespace vexmoor::sequence
