#pragma once
// What a sequence movie tells editorial besides its pictures: the start
// timecode (a tmcd track in MP4 and QuickTime files), the first frame
// number and reel name where NLEs read them, and keyframes close enough for
// frame-by-frame scrubbing. Output options of the FFmpeg command line.
#include <optional>
#include <string>
#include <vector>

#include "sequence/sequence_info.hpp"

namespace vexmoor::sequence {

// -timecode and the first_frame and reel_name tags (global, and on the
// video stream, whose reel QuickTime writes into the timecode track).
std::vector<std::string> build_source_tag_args(const SequenceInfo& sequence,
                                               const SequenceTranscodeSettings& settings);

// -movflags of an MP4 or QuickTime output: fast start when the container
// setting is "mp4", tags kept under their own names (first_frame,
// reel_name) and negative composition offsets (the first picture at time
// 0, no edit list); nothing for other files, whose muxers refuse the option.
std::vector<std::string> build_movflags_args(const SequenceTranscodeSettings& settings,
                                             const std::string& output_path);

// Frames from one keyframe to the next: the setting, else a second's worth
// (the whole frames in one second, at least 1).
int keyframe_interval(const SequenceTranscodeSettings& settings);

// -g for H.264 and H.265; nothing for ProRes and DNxHR (every frame is a
// keyframe already) and VP9.
std::vector<std::string> build_keyframe_args(const SequenceTranscodeSettings& settings);

// A keyframeInterval value: null gives nothing; a whole number of at least
// 1 (3.0 counts). Throws InvalidValueFailure for anything else.
std::optional<int> keyframe_interval_of(const Json& value);

}  // namespace vexmoor::sequence
