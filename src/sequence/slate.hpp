#pragma once
// The slate: one black frame before the first picture that names the shot,
// its version, artist and date, the frames, rate, colour and codec, and the
// notes, drawn with the shipped font. Pure text work for the -vf chain.
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "sequence/sequence_info.hpp"

namespace vexmoor::sequence {

// Frames the slate adds before the first picture: 1 with a slate, else 0.
int slate_frames(const SequenceTranscodeSettings& settings);

// The slate's lines of text, top to bottom ("Shot     sh010", ...); the
// date, when not set, is `today`'s (local time).
std::vector<std::string> slate_lines(const SequenceInfo& sequence, const SequenceTranscodeSettings& settings,
                                     const std::tm& today);

// The filters that put the slate before the first picture: a black frame
// of the picture's size (tpad, so every later frame moves one frame on) and
// its lines drawn on that frame alone. Goes after the burn-in, so the
// pictures keep their own counters. Throws FileNotFoundFailure when the
// shipped font is missing.
std::string build_slate_filters(const SequenceInfo& sequence, const SequenceTranscodeSettings& settings);

// A slate setting: null gives none; an object with optional text members
// shot, version, artist, date, and notes (text, one line per line feed, or
// a list of texts). Throws InvalidValueFailure "Invalid slate: ..." for any
// other shape and for control characters.
std::optional<Slate> slate_of(const Json& value);

}  // namespace vexmoor::sequence
