#pragma once
// Frames that carry their own number as a picture, for tests that follow
// every source frame into a movie: frame n is a binary pattern of white and
// black cells that survives compression, scaling and chroma subsampling, and
// that a test reads back from a decoded movie (here, through FFmpeg) or from
// a browser's canvas (tests/peers/browser/frame_seek_page.html reads the same
// layout). Written as PNG (FFmpeg), DPX (oiiotool; the television header's
// timecode and the input device name set per frame) or EXR (OpenEXR; the
// timeCode attribute and string attributes). Also a WAV with one click and
// the click's time in a movie's audio.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vexmoor::testing {

// The pattern: 8 columns by 4 rows of cells over the top half of the frame
// (the bottom half stays black, room for burn-ins). Cell (c, r) holds bit
// 8r + c of the word; bits 0..23 are the number, bits 24..31 a check byte,
// so a black, white or slate frame reads as no number.
inline constexpr int PATTERN_COLUMNS = 8;
inline constexpr int PATTERN_ROWS = 4;
inline constexpr std::uint32_t PATTERN_CHECK_KEY = 0x5A;

// The word drawn for `number` (0 to 2^24 - 1).
std::uint32_t pattern_word(std::int64_t number);
// The number a read word carries; nothing when its check byte is wrong.
std::optional<std::int64_t> pattern_number(std::uint32_t word);

// 8-bit grey picture of `number`: 255 for set bits, 0 elsewhere.
std::vector<std::uint8_t> numbered_picture(std::int64_t number, int width, int height);
// Reads the number from 8-bit luma rows (any size the pattern was scaled
// to): the mean of the middle half of each cell against mid-grey.
std::optional<std::int64_t> read_number(const std::uint8_t* luma, int width, int height, std::size_t stride);

struct NumberedFrames {
  // printf-style frame name inside the folder; the extension picks the
  // writer: ".png" (FFmpeg), ".dpx" (oiiotool, 16-bit RGB), ".exr" (OpenEXR,
  // half RGBA, linear 1.0 for set bits).
  std::string pattern = "shot.%04d.png";
  std::int64_t first = 1001;
  std::int64_t last = 1048;
  int width = 256;
  int height = 144;
  // DPX and EXR: the header timecode of each frame number, "HH:MM:SS:FF",
  // or "HH:MM:SS;FF" for drop-frame (DPX: flag bit 0x40 of the frames byte);
  // no timecode when empty.
  std::function<std::string(std::int64_t number)> header_timecode;
  std::string dpx_input_device;  // DPX: the orientation header's input device name
  std::vector<std::pair<std::string, std::string>> exr_strings;  // EXR: string attributes
};

// Writes the frames into `folder` (created). Throws when a tool fails.
void write_numbered_frames(const std::filesystem::path& folder, const NumberedFrames& spec);

// The file name `pattern` gives `number` ("shot.%04d.png", 7: "shot.0007.png").
std::string numbered_frame_name(const std::string& pattern, std::int64_t number);

// The number of each video frame of `movie` in presentation order, as
// FFmpeg decodes and presents it (edit lists applied, no frame dropped or
// repeated); nothing for a frame without a pattern. Throws when FFmpeg fails.
std::vector<std::optional<std::int64_t>> read_movie_numbers(const std::filesystem::path& movie);

// Each video frame's presentation time in seconds (decode order sorted),
// as ffprobe reports it. Throws when ffprobe fails.
std::vector<double> movie_frame_times(const std::filesystem::path& movie);

// 48 kHz mono WAV of `seconds` of silence with a 1 ms click starting at
// `click_at` seconds. Throws when FFmpeg fails.
void write_click_wav(const std::filesystem::path& path, double seconds, double click_at);
// The movie's first audio stream as FFmpeg decodes it, in seconds from the
// movie's time 0 (the first decoded sample's time stamp counted in).
struct MovieAudio {
  std::optional<double> click;  // where the first click starts; nothing without one
  double end = 0.0;             // where the sound ends
};
MovieAudio read_movie_audio(const std::filesystem::path& movie);
// read_movie_audio's click alone.
std::optional<double> movie_click_time(const std::filesystem::path& movie);

}  // namespace vexmoor::testing
