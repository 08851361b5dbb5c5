/*
 * Makes real image sequences for tests and computes the values their pictures are compared with.
 * write_studio_frames has oiiotool render the first frame as a constant colour, then copies that
 * file under the later numbers, so the frames of one call differ only in name. A failed run throws
 * before anything is copied. The colour functions keep no state and work on plain doubles.
 */
#include "sequence/studio_frames.hpp"

#include <cmath>
#include <fstream>
#include <stdexcept>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "transcoder/process.hpp"
#include "transcoder/transcoder_test_support.hpp"

namespace vexmoor::sequence::test {
namespace {

namespace fs = std::filesystem;

void run_oiiotool(std::vector<std::string> argv) {
  const auto result = transcoder::test::run_on_loop([&](asio::io_context& io) {
    transcoder::ProcessOptions options;
    options.argv = argv;
    return transcoder::run_process(io, std::move(options));
  });
  if (result.exit_code != 0) throw std::runtime_error("oiiotool failed: " + result.stderr_text);
}

}  // namespace

// The pattern needs a % with a d after it. For "shot.%04d.png" and 7, the width text "04" gives 4
// and the digits become "0007"; a plain %d pads nothing, and longer numbers are not cut.
std::string studio_frame_name(const std::string& pattern, std::int64_t number) {
  const std::size_t percent = pattern.find('%');
  const std::size_t d = pattern.find('d', percent);
  const std::string width = pattern.substr(percent + 1, d - percent - 1);
  std::string digits = std::to_string(number);
  const std::size_t padded = width.empty() ? 0 : std::stoul(width);
  if (digits.size() < padded) digits.insert(0, padded - digits.size(), '0');
  return pattern.substr(0, percent) + digits + pattern.substr(d + 1);
}

void write_studio_frames(const fs::path& folder, const StudioFrames& spec) {
  fs::create_directories(folder);
  const fs::path first = folder / studio_frame_name(spec.pattern, spec.first);
  std::vector<std::string> argv{OIIOTOOL, "-pattern",
                                fmt::format("constant:color={}", fmt::join(spec.color, ",")), spec.size,
                                std::to_string(spec.color.size())};
  if (spec.srgb_encoded) argv.insert(argv.end(), {"--tocolorspace", "sRGB"});
  argv.insert(argv.end(), {"-d", spec.data_type});
  for (const auto& [name, value] : spec.attributes) argv.insert(argv.end(), {"--attrib", name, value});
  argv.insert(argv.end(), {"-o", first.string()});
  run_oiiotool(argv);
  for (std::int64_t n = spec.first + 1; n <= spec.last; ++n)
    fs::copy_file(first, folder / studio_frame_name(spec.pattern, n), fs::copy_options::overwrite_existing);
}

void set_dpx_transfer(const fs::path& dpx, unsigned char code) {
  // Opening for both reading and writing keeps the existing contents, so only one byte changes.
  std::fstream file(dpx, std::ios::in | std::ios::out | std::ios::binary);
  file.seekp(801);
  file.put(static_cast<char>(code));
  if (!file) throw std::runtime_error("cannot write " + dpx.string());
}

double srgb_encode(double linear) {
  return linear <= 0.0031308 ? 12.92 * linear : 1.055 * std::pow(linear, 1 / 2.4) - 0.055;
}

double bt709_encode(double linear) {
  return linear < 0.018 ? 4.5 * linear : 1.099 * std::pow(linear, 0.45) - 0.099;
}

double quantized(double value, int bits) {
  // The top code at 8 bits is 255: 0.18 becomes 45.9, rounds to 46 and returns as about 0.1804.
  const double top = std::ldexp(1.0, bits) - 1;
  return std::round(value * top) / top;
}

Yuv rec709_limited(const Rgb& display, int bits) {
  const auto [r, g, b] = display;
  const double y = 0.2126 * r + 0.7152 * g + 0.0722 * b;
  const double scale = std::ldexp(1.0, bits - 8);
  // 1.8556 and 1.5748 are 2 * (1 - Kb) and 2 * (1 - Kr), which keep chroma within half a unit of
  // zero. White at 10 bits gives Y 235 * 4 = 940 and both chromas 512. Results are not rounded.
  return {(16 + 219 * y) * scale, (128 + 224 * (b - y) / 1.8556) * scale,
          (128 + 224 * (r - y) / 1.5748) * scale};
}

}  // namespace vexmoor::sequence::test
