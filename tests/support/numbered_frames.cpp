/*
 * Draws frame numbers into pictures as a grid of black and white cells, and reads them back from
 * an encoded movie, so that a test can tell which source frame a movie frame shows. The writer and
 * the reader share the cell geometry and a check byte, so a change to either has to suit both.
 * Pictures are written as EXR through the OpenEXR library, as DPX through PNG files and a header
 * patch, and in other formats by FFmpeg. For sound, a short click is written at a known time and
 * looked for in the movie's first audio track.
 */
#include "support/numbered_frames.hpp"

#include <OpenEXR/ImfHeader.h>
#include <OpenEXR/ImfRgbaFile.h>
#include <OpenEXR/ImfStandardAttributes.h>
#include <OpenEXR/ImfStringAttribute.h>
#include <OpenEXR/ImfTimeCode.h>

#include <fmt/format.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "support/temp_env.hpp"
#include "transcoder/process.hpp"
#include "transcoder/text.hpp"
#include "transcoder/transcoder_test_support.hpp"

namespace vexmoor::testing {
namespace {

namespace fs = std::filesystem;
using transcoder::test::SYSTEM_FFMPEG;
using transcoder::test::SYSTEM_FFPROBE;

constexpr const char* OIIOTOOL = "/usr/bin/oiiotool";
constexpr int CLICK_RATE = 48000;
constexpr double CLICK_SECONDS = 0.001;
// That is 9830, against a peak of about 29490 for the click as drawn, which leaves room for level
// lost in an encode.
constexpr int CLICK_THRESHOLD = 32768 * 3 / 10;  // the click is drawn at 0.9

// Offsets in a DPX header: the orientation header's input device name
// (32 bytes) and the television header's SMPTE timecode (4 bytes, BCD).
constexpr std::streamoff DPX_INPUT_DEVICE = 1556;
constexpr std::size_t DPX_INPUT_DEVICE_SIZE = 32;
constexpr std::streamoff DPX_TIMECODE = 1920;

// Returns the tool's standard output, or throws with its error output when the exit code isn't 0.
// The arguments are copied into the options because the message still needs argv.front().
std::string run_tool(std::vector<std::string> argv) {
  const auto result = transcoder::test::run_on_loop([&](asio::io_context& io) {
    transcoder::ProcessOptions options;
    options.argv = argv;
    return transcoder::run_process(io, std::move(options));
  });
  if (result.exit_code != 0) throw std::runtime_error(argv.front() + " failed: " + result.stderr_text);
  return result.stdout_text;
}

// Multiplying before dividing lets cells tile the width without gaps when it doesn't divide
// evenly: 8 columns over 100 pixels would start at 0, 12, 25, 37 and so on. The right edge of a
// cell is the left edge of the next.
int cell_left(int column, int width) {
  return column * width / PATTERN_COLUMNS;
}
// The pattern's rows fill the top half.
int cell_top(int row, int height) {
  return row * height / (2 * PATTERN_ROWS);
}

struct Timecode {
  int hours = 0, minutes = 0, seconds = 0, frames = 0;
  bool drop = false;
};

Timecode parse_timecode(const std::string& text) {
  Timecode tc;
  char last = ':';
  // The separator before the frames is read as a character, since it carries the drop-frame flag:
  // "01:02:03;04" gives 1, 2, 3, 4 with drop set.
  if (std::sscanf(text.c_str(), "%2d:%2d:%2d%c%2d", &tc.hours, &tc.minutes, &tc.seconds, &last, &tc.frames) !=
          5 ||
      (last != ':' && last != ';'))
    throw std::invalid_argument("not a timecode: " + text);
  tc.drop = last == ';';
  return tc;
}

// Puts the tens digit in the high four bits, so 23 becomes 0x23. The value must lie in 0 to 99.
std::uint32_t bcd(int value) {
  return static_cast<std::uint32_t>((value / 10) << 4 | (value % 10));
}

// SMPTE 12M packing: hours in the top byte, frames in the lowest, the
// drop-frame flag in bit 6 of the frames byte.
std::uint32_t dpx_timecode_word(const Timecode& tc) {
  // 01:02:03;04 packs to 0x01020344. The tens digit of a frame count below 40 leaves bit 6 free
  // for the flag.
  return bcd(tc.hours) << 24 | bcd(tc.minutes) << 16 | bcd(tc.seconds) << 8 | bcd(tc.frames) |
         (tc.drop ? 0x40u : 0u);
}

// Writes `word` at `offset` in the byte order the file's magic declares.
void patch_dpx_word(const fs::path& dpx, std::streamoff offset, std::uint32_t word) {
  // Opening for reading as well as writing keeps the content; output alone would truncate the
  // file.
  std::fstream file(dpx, std::ios::in | std::ios::out | std::ios::binary);
  char magic[4] = {};
  file.read(magic, 4);
  const bool big_endian = std::string(magic, 4) == "SDPX";
  char bytes[4];
  for (int i = 0; i < 4; ++i) {
    // Big-endian files get the top byte first (shifts 24, 16, 8, 0), others the lowest byte first.
    const int shift = big_endian ? 24 - 8 * i : 8 * i;
    bytes[i] = static_cast<char>((word >> shift) & 0xFF);
  }
  // A file stream needs a seek between reading and writing, besides the move to the offset.
  file.seekp(offset);
  file.write(bytes, 4);
  // A failed open, read or write leaves the stream in a failed state, so one test covers them all.
  if (!file) throw std::runtime_error("cannot write " + dpx.string());
}

void patch_dpx_text(const fs::path& dpx, std::streamoff offset, std::size_t size, const std::string& text) {
  // Cutting to size - 1 keeps a closing zero byte: a 32-byte field holds up to 31 characters.
  // Shorter text is padded with zeros, which also wipes what the field held before.
  std::string field = text.substr(0, size - 1);
  field.resize(size, '\0');
  std::fstream file(dpx, std::ios::in | std::ios::out | std::ios::binary);
  file.seekp(offset);
  file.write(field.data(), static_cast<std::streamsize>(size));
  if (!file) throw std::runtime_error("cannot write " + dpx.string());
}

// All pictures through FFmpeg in one run, from one file of raw grey frames.
void write_png_frames(const fs::path& folder, const std::string& pattern, const NumberedFrames& spec) {
  const fs::path raw = folder / ".numbered_frames.gray";
  {
    // The enclosing block closes the stream, and so flushes it, before FFmpeg opens the file.
    std::ofstream out(raw, std::ios::binary);
    for (std::int64_t n = spec.first; n <= spec.last; ++n) {
      const auto picture = numbered_picture(n, spec.width, spec.height);
      out.write(reinterpret_cast<const char*>(picture.data()), static_cast<std::streamsize>(picture.size()));
    }
    if (!out) throw std::runtime_error("cannot write " + raw.string());
  }
  // Raw video has no header, so pixel format and size must be stated and must match what
  // numbered_picture produced. The start number makes FFmpeg name its first output after
  // spec.first.
  run_tool({SYSTEM_FFMPEG, "-v", "error", "-y", "-f", "rawvideo", "-pix_fmt", "gray", "-video_size",
            fmt::format("{}x{}", spec.width, spec.height), "-framerate", "24", "-i", raw.string(), "-pix_fmt",
            "rgb24", "-start_number", std::to_string(spec.first), (folder / pattern).string()});
  fs::remove(raw);
}

// Renders all the pictures as PNG first, then converts them one by one to 16-bit DPX. The header
// is patched last, because the conversion writes the file anew.
void write_dpx_frames(const fs::path& folder, const NumberedFrames& spec) {
  const fs::path pngs = folder / ".numbered_png";
  fs::create_directories(pngs);
  // Unpadded names here match the "{}.png" looked up in the loop below, whatever spec.pattern
  // says.
  write_png_frames(pngs, "%d.png", spec);
  for (std::int64_t n = spec.first; n <= spec.last; ++n) {
    const fs::path dpx = folder / numbered_frame_name(spec.pattern, n);
    run_tool({OIIOTOOL, (pngs / fmt::format("{}.png", n)).string(), "-d", "uint16", "-o", dpx.string()});
    if (spec.header_timecode)
      patch_dpx_word(dpx, DPX_TIMECODE, dpx_timecode_word(parse_timecode(spec.header_timecode(n))));
    if (!spec.dpx_input_device.empty())
      patch_dpx_text(dpx, DPX_INPUT_DEVICE, DPX_INPUT_DEVICE_SIZE, spec.dpx_input_device);
  }
  fs::remove_all(pngs);
}

void write_exr_frame(const fs::path& file, std::int64_t number, const NumberedFrames& spec) {
  Imf::Header header(spec.width, spec.height);
  if (spec.header_timecode) {
    const Timecode tc = parse_timecode(spec.header_timecode(number));
    Imf::addTimeCode(header, Imf::TimeCode(tc.hours, tc.minutes, tc.seconds, tc.frames, tc.drop));
  }
  for (const auto& [name, value] : spec.exr_strings) header.insert(name, Imf::StringAttribute(value));
  const auto picture = numbered_picture(number, spec.width, spec.height);
  std::vector<Imf::Rgba> pixels(picture.size());
  for (std::size_t i = 0; i < picture.size(); ++i) {
    const float v = picture[i] ? 1.0f : 0.0f;
    pixels[i] = Imf::Rgba(v, v, v, 1.0f);
  }
  // The constructor writes the header to the file, so the time code and string attributes have to
  // be in it by now.
  Imf::RgbaOutputFile out(file.string().c_str(), header, Imf::WRITE_RGBA);
  // Strides count pixels: 1 to the next column, the width to the next row.
  out.setFrameBuffer(pixels.data(), 1, static_cast<std::size_t>(spec.width));
  out.writePixels(spec.height);
}

// Lowered so that "%04d.EXR" picks the same writer as "%04d.exr".
std::string extension_of(const std::string& pattern) {
  return transcoder::to_lower_ascii(fs::path(pattern).extension().string());
}

std::pair<int, int> video_size(const fs::path& movie) {
  const std::string reply =
      run_tool({SYSTEM_FFPROBE, "-v", "error", "-select_streams", "v:0", "-show_entries",
                "stream=width,height", "-of", "csv=p=0:s=x", movie.string()});
  int width = 0, height = 0;
  // The separator set above makes the reply read like "1920x1080". A movie without video gives
  // nothing to parse and throws.
  if (std::sscanf(reply.c_str(), "%dx%d", &width, &height) != 2)
    throw std::runtime_error("no video in " + reply);
  return {width, height};
}

}  // namespace

// Packs the low 24 bits of the number under a check byte, the XOR of its three bytes and the key.
// For 258 (0x000102) that is 0x02 ^ 0x01 ^ 0x00 = 0x03, XORed with the key. Number 0 has the key
// itself as check byte, so with a nonzero key an all-black picture isn't taken for frame 0.
std::uint32_t pattern_word(std::int64_t number) {
  const auto value = static_cast<std::uint32_t>(number) & 0xFFFFFF;
  const std::uint32_t check = ((value & 0xFF) ^ ((value >> 8) & 0xFF) ^ (value >> 16)) ^ PATTERN_CHECK_KEY;
  return value | check << 24;
}

// Rebuilds the word from its low 24 bits and accepts it when the check byte agrees. Numbers from
// 16777216 up come back without their higher bits.
std::optional<std::int64_t> pattern_number(std::uint32_t word) {
  const std::int64_t value = word & 0xFFFFFF;
  if (pattern_word(value) != word) return std::nullopt;
  return value;
}

// Returns one grey byte per pixel, row after row. Bit 0 of the word is the top left cell, and bits
// run left to right, then down; a set bit is white, and the rest, with the lower half, stays
// black.
std::vector<std::uint8_t> numbered_picture(std::int64_t number, int width, int height) {
  std::vector<std::uint8_t> picture(static_cast<std::size_t>(width) * static_cast<std::size_t>(height), 0);
  const std::uint32_t word = pattern_word(number);
  for (int bit = 0; bit < PATTERN_COLUMNS * PATTERN_ROWS; ++bit) {
    if (!(word >> bit & 1)) continue;
    const int column = bit % PATTERN_COLUMNS, row = bit / PATTERN_COLUMNS;
    for (int y = cell_top(row, height); y < cell_top(row + 1, height); ++y)
      for (int x = cell_left(column, width); x < cell_left(column + 1, width); ++x)
        picture[static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x)] =
            255;
  }
  return picture;
}

// Undoes numbered_picture on a decoded frame: averages each cell, takes a mean of 128 or more as a
// set bit, and lets pattern_number reject a word whose check byte doesn't fit. `stride` is the
// distance between row starts in bytes, which may exceed the width.
std::optional<std::int64_t> read_number(const std::uint8_t* luma, int width, int height, std::size_t stride) {
  std::uint32_t word = 0;
  for (int bit = 0; bit < PATTERN_COLUMNS * PATTERN_ROWS; ++bit) {
    const int column = bit % PATTERN_COLUMNS, row = bit / PATTERN_COLUMNS;
    const int left = cell_left(column, width), right = cell_left(column + 1, width);
    const int top = cell_top(row, height), bottom = cell_top(row + 1, height);
    // The middle half of the cell: edges blur in the encode.
    const int x0 = left + (right - left) / 4, x1 = right - (right - left) / 4;
    // A cell from 0 to 40 is sampled from 10 up to, not including, 30.
    const int y0 = top + (bottom - top) / 4, y1 = bottom - (bottom - top) / 4;
    long sum = 0, count = 0;
    for (int y = y0; y < y1; ++y)
      for (int x = x0; x < x1; ++x, ++count)
        sum += luma[static_cast<std::size_t>(y) * stride + static_cast<std::size_t>(x)];
    // A cell with no pixels, in a picture smaller than the grid, counts as black instead of
    // dividing by zero.
    if (count > 0 && sum / count >= 128) word |= 1u << bit;
  }
  return pattern_number(word);
}

// Fills in a printf-like number, so "shot.%04d.dpx" with 7 gives "shot.0007.dpx". Longer numbers
// aren't cut, and "%d" adds no zeros. The pattern must contain such a field.
std::string numbered_frame_name(const std::string& pattern, std::int64_t number) {
  const std::size_t percent = pattern.find('%');
  // Searching from the percent sign skips any "d" earlier in the name.
  const std::size_t d = pattern.find('d', percent);
  const std::string width = pattern.substr(percent + 1, d - percent - 1);
  std::string digits = std::to_string(number);
  const std::size_t padded = width.empty() ? 0 : std::stoul(width);
  if (digits.size() < padded) digits.insert(0, padded - digits.size(), '0');
  return pattern.substr(0, percent) + digits + pattern.substr(d + 1);
}

void write_numbered_frames(const fs::path& folder, const NumberedFrames& spec) {
  fs::create_directories(folder);
  const std::string extension = extension_of(spec.pattern);
  if (extension == ".exr") {
    for (std::int64_t n = spec.first; n <= spec.last; ++n)
      write_exr_frame(folder / numbered_frame_name(spec.pattern, n), n, spec);
  } else if (extension == ".dpx") {
    write_dpx_frames(folder, spec);
  } else {
    // FFmpeg expands the pattern itself here and picks the image format by its extension.
    write_png_frames(folder, spec.pattern, spec);
  }
}

// Gives one entry per decoded frame in presentation order, with nullopt where the pattern can't be
// read, so positions in the result still match frames of the movie.
std::vector<std::optional<std::int64_t>> read_movie_numbers(const fs::path& movie) {
  const auto [width, height] = video_size(movie);
  TempDir scratch;
  const fs::path raw = scratch.path() / "frames.gray";
  // Passthrough: every frame the decoder presents, once, whatever its time stamp.
  run_tool({SYSTEM_FFMPEG, "-v", "error", "-i", movie.string(), "-map", "0:v:0", "-fps_mode", "passthrough",
            "-f", "rawvideo", "-pix_fmt", "gray", raw.string()});
  const std::string bytes = read_file(raw);
  const std::size_t frame_size = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
  std::vector<std::optional<std::int64_t>> numbers;
  // Frames lie back to back without padding, so the stride is the width: at 640x360 one starts
  // every 230400 bytes.
  for (std::size_t at = 0; at + frame_size <= bytes.size(); at += frame_size)
    numbers.push_back(read_number(reinterpret_cast<const std::uint8_t*>(bytes.data() + at), width, height,
                                  static_cast<std::size_t>(width)));
  return numbers;
}

// Lists the frame times in seconds, as FFprobe prints them one to a line; blank lines are skipped.
std::vector<double> movie_frame_times(const fs::path& movie) {
  const std::string reply =
      run_tool({SYSTEM_FFPROBE, "-v", "error", "-select_streams", "v:0", "-show_entries",
                "frame=best_effort_timestamp_time", "-of", "csv=p=0", movie.string()});
  std::vector<double> times;
  std::istringstream lines(reply);
  for (std::string line; std::getline(lines, line);) {
    const std::string_view value = transcoder::trim(line);
    if (!value.empty()) times.push_back(std::stod(std::string(value)));
  }
  return times;
}

void write_click_wav(const fs::path& path, double seconds, double click_at) {
  // The inner quotes are for FFmpeg's filter parser, which would otherwise take the commas as
  // separators between filters. The click lasts about 48 samples.
  const std::string click = fmt::format("aevalsrc='if(between(t,{0},{0}+{1}),0.9,0)':s={2}:d={3}", click_at,
                                        CLICK_SECONDS, CLICK_RATE, seconds);
  run_tool(
      {SYSTEM_FFMPEG, "-v", "error", "-y", "-f", "lavfi", "-i", click, "-c:a", "pcm_s16le", path.string()});
}

MovieAudio read_movie_audio(const fs::path& movie) {
  const std::string stamps =
      run_tool({SYSTEM_FFPROBE, "-v", "error", "-select_streams", "a:0", "-show_entries",
                "frame=best_effort_timestamp_time", "-of", "csv=p=0", movie.string()});
  if (transcoder::trim(stamps).empty()) throw std::runtime_error("no audio in " + movie.string());
  // std::stod stops after the first number, so this is the time stamp of the first audio frame.
  // Raw samples carry no times, and both results below are counted from it.
  const double start = std::stod(stamps);
  TempDir scratch;
  const fs::path raw = scratch.path() / "audio.pcm";
  run_tool({SYSTEM_FFMPEG, "-v", "error", "-i", movie.string(), "-map", "0:a:0", "-ac", "1", "-ar",
            std::to_string(CLICK_RATE), "-f", "s16le", "-c:a", "pcm_s16le", raw.string()});
  const std::string bytes = read_file(raw);
  MovieAudio audio;
  const std::size_t samples = bytes.size() / 2;
  // A start of 0.5 and 48000 mono samples of two bytes give an end of 1.5.
  audio.end = start + static_cast<double>(samples) / CLICK_RATE;
  for (std::size_t i = 0; i < samples && !audio.click; ++i) {
    // Low byte first. Going through uint8_t keeps a negative char from spreading its sign into the
    // high byte.
    const auto sample = static_cast<std::int16_t>(static_cast<std::uint8_t>(bytes[2 * i]) |
                                                  static_cast<std::uint8_t>(bytes[2 * i + 1]) << 8);
    // A swing either way counts, and the loop ends at the first sample that reaches the threshold.
    if (sample >= CLICK_THRESHOLD || sample <= -CLICK_THRESHOLD)
      audio.click = start + static_cast<double>(i) / CLICK_RATE;
  }
  return audio;
}

// Returns nullopt for audio without a click, but throws when there is no audio at all.
std::optional<double> movie_click_time(const fs::path& movie) {
  return read_movie_audio(movie).click;
}

}  // namespace vexmoor::testing
