#pragma once
// The tracks of an MP4 or QuickTime file as its boxes state them, read
// without FFmpeg: what an editor that trusts the file sees (handler, edit
// list, sample times), where FFmpeg's demuxer would smooth things over.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace vexmoor::testing {

struct MovieEdit {
  std::int64_t duration = 0;    // in the movie's time scale
  std::int64_t media_time = 0;  // in the track's time scale; -1 is an empty edit
};

struct MovieTrack {
  std::string handler;  // "vide", "soun", "tmcd"
  std::uint32_t timescale = 0;
  std::vector<MovieEdit> edits;  // the edit list; empty when the track has none
  // Each sample's presentation time (decode time plus composition offset)
  // in the track's time scale, in decode order.
  std::vector<std::int64_t> sample_times;
};

// Reads every track of the file's movie box; throws std::runtime_error for
// a file without one or with boxes that overrun it.
std::vector<MovieTrack> read_movie_tracks(const std::filesystem::path& movie);

}  // namespace vexmoor::testing
