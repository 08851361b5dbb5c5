#include "sequence/frame_headers.hpp"

#include <array>
#include <fstream>
#include <system_error>

#include <fmt/format.h>

#include "common/blocking.hpp"
#include "common/log.hpp"
#include "platform/system.hpp"
#include "sequence/logs.hpp"

namespace vexmoor::sequence {
namespace {

namespace fs = std::filesystem;

// Bytes of a file at an offset; shorter (or empty) at its end.
class FileBytes {
 public:
  explicit FileBytes(const fs::path& path) : stream_(path, std::ios::binary) {}
  bool open() const { return stream_.is_open(); }

  std::string at(std::uint64_t offset, std::size_t count) {
    std::string bytes(count, '\0');
    stream_.clear();
    stream_.seekg(static_cast<std::streamoff>(offset));
    stream_.read(bytes.data(), static_cast<std::streamsize>(count));
    bytes.resize(stream_ ? count : static_cast<std::size_t>(std::max<std::streamsize>(stream_.gcount(), 0)));
    return bytes;
  }

 private:
  std::ifstream stream_;
};

// Unsigned integers of either byte order.
struct Reader {
  std::string_view bytes;
  bool big_endian = true;

  bool has(std::size_t offset, std::size_t count) const { return offset + count <= bytes.size(); }
  std::uint32_t u8(std::size_t offset) const { return static_cast<unsigned char>(bytes[offset]); }
  std::uint32_t u16(std::size_t offset) const {
    return big_endian ? (u8(offset) << 8) | u8(offset + 1) : u8(offset) | (u8(offset + 1) << 8);
  }
  std::uint32_t u32(std::size_t offset) const {
    return big_endian ? (u16(offset) << 16) | u16(offset + 2) : u16(offset) | (u16(offset + 2) << 16);
  }
};

// ---- DPX (SMPTE 268M): generic header, then the image header with eight
// image elements of 72 bytes from byte 780; element 0 describes the picture.
constexpr std::size_t DPX_IMAGE_OFFSET = 4;
constexpr std::size_t DPX_WIDTH = 772;
constexpr std::size_t DPX_HEIGHT = 776;
constexpr std::size_t DPX_DESCRIPTOR = 800;
constexpr std::size_t DPX_TRANSFER = 801;
constexpr std::size_t DPX_BIT_SIZE = 803;
constexpr std::size_t DPX_PACKING = 804;
constexpr std::size_t DPX_ENCODING = 806;
constexpr std::size_t DPX_HEADER_READ = 812;  // through element 0's data offset
constexpr std::uint32_t DPX_UNDEFINED = 0xFFFFFFFF;

// Components per pixel of an element descriptor; nothing for those FFmpeg
// does not read either.
std::optional<std::uint64_t> dpx_components(std::uint32_t descriptor) {
  switch (descriptor) {
    case 0:
    case 1:
    case 2:
    case 3:
    case 4:
    case 6:
    case 8:
      return 1;
    case 50:   // R, G, B
    case 101:  // Cb, Y, A, Cr, Y, A (4:2:2:4): three samples per pixel
    case 102:  // Cb, Y, Cr (4:4:4)
      return 3;
    case 51:
    case 52:
    case 103:
      return 4;
    case 100:  // Cb, Y, Cr, Y (4:2:2): two samples per pixel
      return 2;
    default:
      if (descriptor >= 150 && descriptor <= 156) return descriptor - 148;
      return std::nullopt;
  }
}

// Bytes of one line as FFmpeg's reader counts them (it accepts lines
// without the 32-bit padding the format asks for, so this is the least a
// complete file holds).
std::optional<std::uint64_t> dpx_line_bytes(std::uint64_t samples, std::uint32_t bits, bool filled) {
  switch (bits) {
    case 8:
      return samples;
    case 10:
      return (samples + 2) / 3 * 4;  // three samples to a 32-bit word
    case 12: {
      if (filled) return samples * 2;
      const std::uint64_t packed = samples * 3;
      return packed % 8 != 0 ? (packed / 8 + 1) * 4 : packed / 2;
    }
    case 16:
      return samples * 2;
    case 32:
      return samples * 4;
    case 64:
      return samples * 8;
    default:
      return std::nullopt;
  }
}

std::optional<std::int64_t> dpx_declared_size(const Reader& header) {
  const std::uint32_t width = header.u32(DPX_WIDTH);
  const std::uint32_t height = header.u32(DPX_HEIGHT);
  const std::uint32_t offset = header.u32(DPX_IMAGE_OFFSET);
  const auto components = dpx_components(header.u8(DPX_DESCRIPTOR));
  // Run-length encoded data has no size to expect.
  if (width == DPX_UNDEFINED || height == DPX_UNDEFINED || offset == DPX_UNDEFINED || !components ||
      header.u16(DPX_ENCODING) == 1)
    return std::nullopt;
  const auto line =
      dpx_line_bytes(width * *components, header.u8(DPX_BIT_SIZE), header.u16(DPX_PACKING) != 0);
  if (!line) return std::nullopt;
  return static_cast<std::int64_t>(offset + *line * height);
}

FrameHeader parse_dpx(FileBytes& file) {
  FrameHeader facts;
  const std::string bytes = file.at(0, DPX_HEADER_READ);
  Reader header{bytes};
  if (bytes.starts_with("SDPX")) {
    header.big_endian = true;
  } else if (bytes.starts_with("XPDS")) {
    header.big_endian = false;
  } else {
    return facts;
  }
  facts.recognised = true;
  if (!header.has(0, DPX_HEADER_READ)) {
    // Cut inside the header: at least the header is due.
    if (header.has(DPX_IMAGE_OFFSET, 4))
      facts.declared_size = std::max<std::int64_t>(header.u32(DPX_IMAGE_OFFSET), DPX_HEADER_READ);
    return facts;
  }
  const std::uint32_t bits = header.u8(DPX_BIT_SIZE);
  facts.bit_depth = static_cast<int>(bits);
  facts.dpx_transfer = dpx_transfer_of_code(static_cast<int>(header.u8(DPX_TRANSFER)));
  facts.declared_size = dpx_declared_size(header);
  if (bits == 10 && header.u16(DPX_PACKING) == 0) {
    facts.unreadable_variant = "10-bit packed DPX";
    facts.instead = "filled DPX (method A or B), 16-bit DPX or EXR";
  } else if (bits == 32 || bits == 64) {
    facts.unreadable_variant = fmt::format("{}-bit float DPX", bits);
    facts.instead = "EXR or 16-bit DPX";
  }
  return facts;
}

// ---- TIFF: the first image file directory's sample layout.
constexpr std::uint16_t TIFF_BITS_PER_SAMPLE = 258;
constexpr std::uint16_t TIFF_SAMPLE_FORMAT = 339;
constexpr std::uint16_t TIFF_SHORT = 3;
constexpr std::uint16_t TIFF_LONG = 4;
constexpr std::uint32_t TIFF_FLOAT = 3;
constexpr std::size_t TIFF_MAX_ENTRIES = 512;

// The first value of a SHORT or LONG entry, inline or at its offset.
std::optional<std::uint32_t> tiff_first_value(FileBytes& file, const Reader& entry, bool big_endian) {
  const std::uint32_t type = entry.u16(2);
  const std::uint32_t count = entry.u32(4);
  const std::size_t size = type == TIFF_SHORT ? 2 : type == TIFF_LONG ? 4 : 0;
  if (size == 0 || count == 0) return std::nullopt;
  std::string stored(entry.bytes.substr(8, 4));
  if (size * count > 4) stored = file.at(entry.u32(8), size);
  const Reader value{stored, big_endian};
  if (!value.has(0, size)) return std::nullopt;
  return size == 2 ? value.u16(0) : value.u32(0);
}

FrameHeader parse_tiff(FileBytes& file) {
  FrameHeader facts;
  const std::string start = file.at(0, 8);
  Reader header{start};
  if (start.starts_with("MM")) {
    header.big_endian = true;
  } else if (start.starts_with("II")) {
    header.big_endian = false;
  } else {
    return facts;
  }
  if (!header.has(0, 8) || header.u16(2) != 42) return facts;  // BigTIFF and others: no facts
  facts.recognised = true;
  const std::uint32_t directory = header.u32(4);
  const std::string count_bytes = file.at(directory, 2);
  const Reader count{count_bytes, header.big_endian};
  if (!count.has(0, 2)) return facts;
  const std::size_t entries = std::min<std::size_t>(count.u16(0), TIFF_MAX_ENTRIES);
  const std::string table = file.at(directory + 2, entries * 12);
  std::optional<std::uint32_t> bits;
  std::uint32_t sample_format = 1;  // unsigned integer unless the file says otherwise
  for (std::size_t i = 0; i < table.size() / 12; ++i) {
    const Reader entry{std::string_view(table).substr(i * 12, 12), header.big_endian};
    const std::uint32_t tag = entry.u16(0);
    if (tag == TIFF_BITS_PER_SAMPLE) bits = tiff_first_value(file, entry, header.big_endian);
    if (tag == TIFF_SAMPLE_FORMAT)
      sample_format = tiff_first_value(file, entry, header.big_endian).value_or(1);
  }
  if (!bits) bits = 1;  // the format's default
  facts.bit_depth = static_cast<int>(*bits);
  // FFmpeg's TIFF reader takes integer samples of up to 16 bits only.
  if (sample_format == TIFF_FLOAT) {
    facts.unreadable_variant = fmt::format("{}-bit float TIFF", *bits);
  } else if (*bits > 16) {
    facts.unreadable_variant = fmt::format("{}-bit integer TIFF", *bits);
  }
  if (facts.unreadable_variant) facts.instead = "EXR or 16-bit TIFF";
  return facts;
}

// ---- PNG: the IHDR chunk that every file starts with.
constexpr std::string_view PNG_SIGNATURE = "\x89PNG\r\n\x1a\n";
constexpr std::size_t PNG_BIT_DEPTH = 24;
constexpr std::size_t PNG_COLOUR_TYPE = 25;
constexpr std::uint32_t PNG_PALETTE = 3;

FrameHeader parse_png(FileBytes& file) {
  FrameHeader facts;
  const std::string bytes = file.at(0, PNG_COLOUR_TYPE + 1);
  const Reader header{bytes};
  if (!bytes.starts_with(PNG_SIGNATURE) || !header.has(PNG_COLOUR_TYPE, 1)) return facts;
  facts.recognised = true;
  // A palette's index depth is not the colour's: palette entries are 8-bit.
  facts.bit_depth =
      header.u8(PNG_COLOUR_TYPE) == PNG_PALETTE ? 8 : static_cast<int>(header.u8(PNG_BIT_DEPTH));
  return facts;
}

std::string file_name_of(const std::string& path) {
  return platform::utf8_of(platform::path_from_utf8(path).filename());
}

// Why one frame cannot be read, by its size and (DPX) its header.
std::optional<std::string> frame_problem(const Frame& frame, std::string_view extension) {
  std::error_code ec;
  const auto size = fs::file_size(platform::path_from_utf8(frame.path), ec);
  if (ec) return std::nullopt;  // gone since detection: the transcode names it
  const std::string named = fmt::format("Frame {} ({})", frame.number, file_name_of(frame.path));
  if (size == 0) return named + " is empty (0 bytes)";
  if (extension != ".dpx") return std::nullopt;
  const FrameHeader header = read_frame_header(platform::path_from_utf8(frame.path), extension);
  if (!header.recognised) return named + " is not a DPX file";
  if (header.declared_size && static_cast<std::int64_t>(size) < *header.declared_size)
    return fmt::format("{} is truncated: {} of {} bytes", named, size, *header.declared_size);
  return std::nullopt;
}

}  // namespace

// SMPTE 268M's codes. Z (depth) values are distances, not light: they are
// shown as stored, like video. Codes outside the standard, user-defined (0)
// and undefined (255, a field left unwritten) keep the Cineon reading that
// DPX files are made for; so does ADX (13), a printing-density encoding.
DpxTransfer dpx_transfer_of_code(int code) {
  switch (code) {
    case 1:  // printing density
    case 3:  // logarithmic
      return DpxTransfer::Log;
    case 2:  // linear
      return DpxTransfer::Linear;
    case 4:   // unspecified video
    case 5:   // SMPTE 274M (earlier editions: SMPTE 240M)
    case 6:   // ITU-R 709-4
    case 7:   // ITU-R 601-5 system B or G (625)
    case 8:   // ITU-R 601-5 system M (525)
    case 9:   // composite video (NTSC)
    case 10:  // composite video (PAL)
    case 11:  // Z (depth) linear
    case 12:  // Z (depth) homogeneous
      return DpxTransfer::Video;
    default:
      return DpxTransfer::Log;
  }
}

FrameHeader read_frame_header(const fs::path& path, std::string_view extension) {
  FileBytes file(path);
  if (!file.open()) return {};
  if (extension == ".dpx") return parse_dpx(file);
  if (extension == ".tif" || extension == ".tiff") return parse_tiff(file);
  if (extension == ".png") return parse_png(file);
  return {};
}

void read_frame_facts(SequenceInfo& sequence) {
  if (sequence.frames.empty()) return;
  const FrameHeader sample =
      read_frame_header(platform::path_from_utf8(sequence.sample_path), sequence.suffix);
  // ffprobe's 8 is also what it says when it cannot tell (rgb48be, an
  // unknown format): the header knows better then.
  if (sample.bit_depth && sequence.bit_depth == 8) sequence.bit_depth = *sample.bit_depth;
  if (sequence.suffix == ".dpx" && sample.dpx_transfer) sequence.dpx_transfer = sample.dpx_transfer;
  if (sample.unreadable_variant) {
    sequence.error =
        fmt::format("{} frames cannot be read; write {}", *sample.unreadable_variant, sample.instead);
    return;
  }
  for (const Frame& frame : sequence.frames) {
    if (auto problem = frame_problem(frame, sequence.suffix)) {
      sequence.error = std::move(problem);
      return;
    }
  }
}

Task<void> read_frame_facts_off_loop(SequenceInfo& sequence) {
  try {
    // The helper owns its copy: a stop may end this coroutine first.
    auto reading = run_blocking([copy = sequence]() mutable {
      read_frame_facts(copy);
      return copy;
    });
    SequenceInfo read = co_await std::move(reading);
    sequence.bit_depth = read.bit_depth;
    sequence.dpx_transfer = read.dpx_transfer;
    sequence.error = std::move(read.error);
  } catch (const std::exception& e) {
    LOG_ERROR(sequence_log(), "Failed to read frame headers: {}", e.what());
  }
}

}  // namespace vexmoor::sequence
