#pragma once
// The timecode and reel a frame's header carries: EXR's timeCode and
// reelName attributes, the DPX television header's SMPTE timecode and the
// orientation header's input device name. A movie starts at the timecode of
// the first frame it shows, so this header is the one read.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "common/asio.hpp"
#include "sequence/sequence_info.hpp"

namespace vexmoor::sequence {

// The header of the frame at `path` by its lower-case extension (".exr",
// ".dpx"); nothing for other formats, a file that cannot be read, or a
// header that names neither. Blocking; never throws.
std::optional<SourceHeader> read_source_header(const std::filesystem::path& path, std::string_view extension,
                                               std::int64_t frame_number);

// A DPX timecode word (read in the file's byte order): BCD digits HHMMSSFF,
// the drop-frame flag in bit 6 of the frames byte as SMPTE 12M places it.
// Nothing for 0xFFFFFFFF (unset) or digits that are not decimal.
std::optional<HeaderTimecode> dpx_timecode_of_word(std::uint32_t word);

// The frame a movie starting at `start` shows first: `start`, or the next
// frame present after a gap. Nothing when no frame is at or after it.
const Frame* first_shown_frame(const SequenceInfo& sequence, std::int64_t start);

// `sequence` with source_header read from the first frame shown from
// `start`, on a helper thread (the loop keeps running). Never throws: a
// failure is logged and leaves the header unset.
Task<SequenceInfo> with_start_header(const SequenceInfo& sequence, std::int64_t start);

}  // namespace vexmoor::sequence
