/*
 * Pulls a starting timecode and a reel name out of the raw header of a single DPX or EXR frame.
 * with_start_header picks the first frame at or after the movie's start and reads it on a helper
 * thread. read_source_header chooses the reader by extension and stamps the result with the
 * frame's number, so that later arithmetic can count from that frame. Both readers yield nothing
 * unless at least one of the two values was found. Failures end as an empty result, because a
 * movie can be made without a header.
 */
#include "sequence/source_header.hpp"

#include <algorithm>
#include <fstream>
#include <memory>

#include <OpenEXR/ImfHeader.h>
#include <OpenEXR/ImfMultiPartInputFile.h>
#include <OpenEXR/ImfStandardAttributes.h>
#include <OpenEXR/ImfStdIO.h>
#include <OpenEXR/ImfStringAttribute.h>

#include "common/blocking.hpp"
#include "common/log.hpp"
#include "platform/system.hpp"
#include "sequence/logs.hpp"
#include "transcoder/text.hpp"

namespace vexmoor::sequence {
// Named, not anonymous: unity builds compile several files as one.
namespace source_header_bytes {
namespace {

namespace fs = std::filesystem;

// ---- DPX (SMPTE 268M): the orientation header from byte 1408, the
// television header from byte 1920. Files without them (FFmpeg writes none)
// start their image data earlier.
constexpr std::size_t DPX_IMAGE_OFFSET = 4;
constexpr std::size_t DPX_INPUT_DEVICE = 1556;
constexpr std::size_t DPX_INPUT_DEVICE_SIZE = 32;
constexpr std::size_t DPX_TIMECODE = 1920;
constexpr std::uint32_t DPX_UNDEFINED = 0xFFFFFFFF;

// Puts the most significant byte first: the bytes 01 02 03 04 give 0x01020304 when big-endian and
// 0x04030201 otherwise. The caller must make sure that offset + 4 lies within `bytes`, since
// nothing is checked here.
std::uint32_t word_at(const std::string& bytes, std::size_t offset, bool big_endian) {
  std::uint32_t word = 0;
  for (int i = 0; i < 4; ++i) {
    // Without the cast, a signed char of 0x80 or more would sign-extend and overwrite the bytes
    // already shifted in.
    const auto byte = static_cast<unsigned char>(bytes[offset + (big_endian ? i : 3 - i)]);
    word = (word << 8) | byte;
  }
  return word;
}

// Header text fields end at the first NUL; an unwritten one is NULs or 0xFF.
std::optional<std::string> header_text(std::string_view field) {
  field = field.substr(0, std::min(field.find('\0'), field.size()));
  // all_of is true for an empty range, so a field that starts with a NUL also ends here.
  if (std::all_of(field.begin(), field.end(), [](char c) { return static_cast<unsigned char>(c) == 0xFF; }))
    return std::nullopt;
  std::string text(transcoder::trim(transcoder::decode_utf8_lossy(field)));
  // Taking the character as unsigned keeps UTF-8 bytes from 0x80 up, which a signed char would put
  // below 0x20.
  std::erase_if(text, [](unsigned char c) { return c < 0x20 || c == 0x7F; });
  if (text.empty()) return std::nullopt;
  return text;
}

std::optional<SourceHeader> read_dpx(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::string bytes(DPX_TIMECODE + 4, '\0');
  file.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // A short file leaves fewer bytes and one that did not open leaves none, so the size checks
  // below see only what was really read.
  bytes.resize(static_cast<std::size_t>(std::max<std::streamsize>(file.gcount(), 0)));
  const bool big_endian = bytes.starts_with("SDPX");
  // The magic number doubles as the byte order mark: SDPX is big-endian, XPDS little-endian.
  if (!big_endian && !bytes.starts_with("XPDS")) return std::nullopt;
  if (bytes.size() < DPX_IMAGE_OFFSET + 4) return std::nullopt;
  // Past the image offset lie pixels, not header fields.
  const std::uint32_t image_offset = word_at(bytes, DPX_IMAGE_OFFSET, big_endian);
  // Both limits matter: a field counts only if it was read and lies wholly before the pixels. The
  // device name needs header_end of at least 1588, the timecode 1924.
  const std::size_t header_end = std::min<std::size_t>(image_offset, bytes.size());
  SourceHeader header;
  if (header_end >= DPX_INPUT_DEVICE + DPX_INPUT_DEVICE_SIZE)
    header.reel = header_text(std::string_view(bytes).substr(DPX_INPUT_DEVICE, DPX_INPUT_DEVICE_SIZE));
  if (header_end >= DPX_TIMECODE + 4)
    header.timecode = dpx_timecode_of_word(word_at(bytes, DPX_TIMECODE, big_endian));
  if (!header.timecode && !header.reel) return std::nullopt;
  return header;
}

// ---- EXR: the first part's header, which names the shot for all parts.
std::optional<SourceHeader> read_exr(const fs::path& path) {
  std::ifstream stream(path, std::ios::binary);
  if (!stream) return std::nullopt;
  const std::string name = platform::utf8_of(path.filename());
  // The EXR file reads through `imf` and `stream`, so it is declared after them and destroyed
  // before them.
  Imf::StdIFStream imf(stream, name.c_str());
  std::unique_ptr<Imf::MultiPartInputFile> file;
  try {
    file = std::make_unique<Imf::MultiPartInputFile>(imf, 0);
  } catch (const std::exception&) {
    return std::nullopt;  // the transcode names an unreadable frame itself
  }
  const Imf::Header& first = file->header(0);
  SourceHeader header;
  if (Imf::hasTimeCode(first)) {
    const Imf::TimeCode& code = Imf::timeCode(first);
    header.timecode =
        HeaderTimecode{code.hours(), code.minutes(), code.seconds(), code.frame(), code.dropFrame()};
  }
  // The lookup gives null when the attribute is absent or is not a string, which leaves the reel
  // unset.
  if (const auto* reel = first.findTypedAttribute<Imf::StringAttribute>("reelName"))
    header.reel = header_text(reel->value());
  if (!header.timecode && !header.reel) return std::nullopt;
  return header;
}

}  // namespace
}  // namespace source_header_bytes

// Example: 0x01595964 gives 01:59:59 and frame 24. The frames byte 0x64 masked with 0x3F is 0x24,
// and its bit 0x40 sets the drop-frame flag.
std::optional<HeaderTimecode> dpx_timecode_of_word(std::uint32_t word) {
  if (word == source_header_bytes::DPX_UNDEFINED) return std::nullopt;
  const auto bcd = [&](int shift, std::uint32_t mask) -> std::optional<int> {
    const std::uint32_t value = (word >> shift) & mask;
    if ((value & 0xF) > 9 || (value >> 4) > 9) return std::nullopt;
    return static_cast<int>((value >> 4) * 10 + (value & 0xF));
  };
  // The masks strip the flag bits above the digits. Only the digits are checked, so 79 minutes
  // would pass here; timecode_frames rejects such values later.
  const auto hours = bcd(24, 0x3F), minutes = bcd(16, 0x7F), seconds = bcd(8, 0x7F), frames = bcd(0, 0x3F);
  if (!hours || !minutes || !seconds || !frames) return std::nullopt;
  return HeaderTimecode{*hours, *minutes, *seconds, *frames, (word & 0x40) != 0};
}

std::optional<SourceHeader> read_source_header(const std::filesystem::path& path, std::string_view extension,
                                               std::int64_t frame_number) {
  std::optional<SourceHeader> header;
  try {
    if (extension == ".exr") header = source_header_bytes::read_exr(path);
    if (extension == ".dpx") header = source_header_bytes::read_dpx(path);
  } catch (const std::exception& e) {
    LOG_WARNING(sequence_log(), "Cannot read the header of {}: {}", platform::utf8_of(path), e.what());
    return std::nullopt;
  }
  if (header) header->frame_number = frame_number;
  return header;
}

// The binary search needs the frames in ascending order of number. With frames 1001, 1002 and
// 1005, a start of 1003 gives 1005. The pointer refers into `sequence` and lasts no longer than
// its frame list.
const Frame* first_shown_frame(const SequenceInfo& sequence, std::int64_t start) {
  const auto at =
      std::lower_bound(sequence.frames.begin(), sequence.frames.end(), start,
                       [](const Frame& frame, std::int64_t number) { return frame.number < number; });
  return at == sequence.frames.end() ? nullptr : &*at;
}

Task<SequenceInfo> with_start_header(const SequenceInfo& sequence, std::int64_t start) {
  SequenceInfo read = sequence;
  // A header read earlier may belong to another start frame, so it is cleared even when no new one
  // can be read.
  read.source_header.reset();
  const Frame* shown = first_shown_frame(sequence, start);
  if (!shown) co_return read;
  try {
    // The lambda owns copies of the path, suffix and number, so the helper thread never touches
    // `sequence`.
    auto reading = run_blocking([path = shown->path, suffix = sequence.suffix, number = shown->number] {
      return read_source_header(platform::path_from_utf8(path), suffix, number);
    });
    read.source_header = co_await std::move(reading);
  } catch (const std::exception& e) {
    LOG_ERROR(sequence_log(), "Failed to read the frame header: {}", e.what());
  }
  co_return read;
}

}  // namespace vexmoor::sequence
