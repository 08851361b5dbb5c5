#pragma once
// What the first bytes of a frame file say that FFmpeg's probe does not: the
// stored bit depth of PNG, TIFF and DPX frames, the transfer characteristic a
// DPX frame declares, the variants FFmpeg cannot decode (10-bit packed DPX,
// float and 32-bit TIFF), and whether a DPX frame holds all the data its
// header declares. Plain file reads of a few hundred bytes per frame.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/asio.hpp"
#include "sequence/sequence_info.hpp"

namespace vexmoor::sequence {

// Facts of one frame's header; each unset when the header does not say.
struct FrameHeader {
  std::optional<int> bit_depth;  // bits per component as stored
  std::optional<DpxTransfer> dpx_transfer;
  // The variant, when FFmpeg cannot decode it ("10-bit packed DPX").
  std::optional<std::string> unreadable_variant;
  // What to write instead, said with the variant.
  std::string instead;
  // DPX: bytes the file must hold, header and image data.
  std::optional<std::int64_t> declared_size;
  bool recognised = false;  // the file starts like its format
};

// How "auto" reads a DPX transfer characteristic code (image element 0,
// byte 801 of the header).
DpxTransfer dpx_transfer_of_code(int code);

// The header of the frame at `path`, parsed by its lower-case extension
// (".dpx", ".tif"/".tiff", ".png"); nothing for other formats or a file
// that cannot be read.
FrameHeader read_frame_header(const std::filesystem::path& path, std::string_view extension);

// Records the header facts of the sample frame (bit depth, DPX transfer)
// in `sequence` and sets `sequence.error` to the first reason its frames
// cannot become a movie: a variant FFmpeg cannot decode, a frame of 0
// bytes, a DPX frame shorter than its header declares. Blocking: reads the
// size of every frame and the header of every DPX frame.
void read_frame_facts(SequenceInfo& sequence);

// read_frame_facts on a helper thread; never throws (a failure is logged
// and leaves the sequence as it was).
Task<void> read_frame_facts_off_loop(SequenceInfo& sequence);

}  // namespace vexmoor::sequence
