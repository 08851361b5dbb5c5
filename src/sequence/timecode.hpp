#pragma once
// SMPTE timecode of image-sequence movies: frame counts to text (drop-frame
// at 29.97 and 59.94) and back, the timecode the first picture carries, and
// the names a movie gives its source (first frame, reel). Pure arithmetic.
#include <cstdint>
#include <optional>
#include <string>

#include "sequence/sequence_info.hpp"

namespace vexmoor::sequence {

// True for the NTSC rates counted in drop-frame timecode (29.97 and 59.94).
bool is_drop_frame_rate(double fps);

// Frames per timecode second: the rate rounded to a whole number (24 for
// 23.976, 30 for 29.97), at least 1.
int timecode_rate(double fps);

// Frames in 24 hours of timecode at fps; counts wrap at this.
std::int64_t timecode_day_frames(double fps);

// SMPTE text of a frame count since 00:00:00:00 at fps: "HH:MM:SS:FF", or
// "HH:MM:SS;FF" when drop-frame. Counts wrap at 24 hours (so -1 is the
// last frame of the day).
std::string timecode_text(std::int64_t frames, double fps);

// The frame count of a header's timecode, read at the movie's rate and
// counting (its labels kept; a label that drop-frame skips counts as the
// next one). Nothing when a field does not fit that rate (frames 30 at 24
// fps, minutes 60).
std::optional<std::int64_t> timecode_frames(const HeaderTimecode& timecode, double fps);

// Frame count (since 00:00:00:00, at fps) of the timecode of the first
// picture: the header's timecode, else from the first frame number. A
// header read from another frame than the first picture counts on from it.
std::int64_t first_picture_timecode_frames(const SequenceInfo& sequence,
                                           const SequenceTranscodeSettings& settings);

// The movie's own start: the first picture's, or one frame earlier with a
// slate before it.
std::int64_t movie_start_timecode_frames(const SequenceInfo& sequence,
                                         const SequenceTranscodeSettings& settings);

// The movie's start as text (timecode_text of movie_start_timecode_frames).
std::string movie_start_timecode(const SequenceInfo& sequence, const SequenceTranscodeSettings& settings);

// The shot's name as its frames spell it: the file name before the frame
// number without trailing separators ("shot010_comp." gives
// "shot010_comp"), else the folder's name.
std::string sequence_name(const SequenceInfo& sequence);

// The reel a movie names: the header's reel, else the sequence name.
std::string reel_name(const SequenceInfo& sequence);

}  // namespace vexmoor::sequence
