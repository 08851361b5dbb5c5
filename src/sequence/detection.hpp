#pragma once
// Finding numbered frame sequences on disk from folder listings and file
// sizes alone (image contents are read later by probing). Plain synchronous
// file-system work; "nothing found" is an empty result, file-system failures
// throw std::filesystem::filesystem_error.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "sequence/sequence_info.hpp"

namespace vexmoor::sequence {

// One file name split around its frame number.
struct FrameName {
  std::string prefix;  // text before the number
  std::int64_t number = 0;
  int padding = 0;        // digits of the number as written, leading zeros included
  std::string post;       // text between the number and the extension (no digit)
  std::string extension;  // lower case, dot included
  std::string extension_as_written;
};

// The parts of a bare file name, or nothing when it is not a frame.
std::optional<FrameName> parse_frame_number(std::string_view filename);

// A folder: its first sequence of at least two frames. A file: the sequence
// it belongs to, even when it is the only frame. Nothing otherwise.
std::optional<SequenceInfo> detect_sequence(const std::filesystem::path& path);

// Every sequence of at least two frames in the folder, in the order of each
// sequence's first name; empty when `directory` is not a folder.
std::vector<SequenceInfo> detect_all_sequences(const std::filesystem::path& directory);

// The audio files of a folder in name order.
std::vector<AudioTrack> find_audio_tracks(const std::filesystem::path& directory);

}  // namespace vexmoor::sequence
