/*
 * Makes image sequences and sounds with FFmpeg and measures finished movies with ffprobe and
 * FFmpeg's signalstats filter. Each tool call goes through one helper that blocks until the
 * process has ended. The makers throw when FFmpeg fails, since a test cannot go on without its
 * input, while the measuring functions report a missing value in what they return, such as -1 or
 * NaN, and leave the verdict to the test.
 */
#include "sequence/sequence_frames.hpp"

#include <fmt/format.h>

#include <cmath>
#include <stdexcept>

#include "transcoder/process.hpp"
#include "transcoder/text.hpp"
#include "transcoder/transcoder_test_support.hpp"

namespace vexmoor::sequence::test {
namespace {

namespace fs = std::filesystem;
using transcoder::test::SYSTEM_FFMPEG;
using transcoder::test::SYSTEM_FFPROBE;

transcoder::ProcessResult run(std::vector<std::string> argv) {
  return transcoder::test::run_on_loop([&](asio::io_context& io) {
    transcoder::ProcessOptions options;
    options.argv = argv;
    return transcoder::run_process(io, std::move(options));
  });
}

void run_or_throw(std::vector<std::string> argv) {
  const auto result = run(std::move(argv));
  if (result.exit_code != 0) throw std::runtime_error("FFmpeg failed: " + result.stderr_text);
}

// The name a printf-style "%0Nd"/"%d" pattern gives `number`.
std::string frame_name(const std::string& pattern, std::int64_t number) {
  const std::size_t percent = pattern.find('%');
  // The search starts at the percent sign, so a d earlier in the name, as in "shadow.%04d.png", is
  // not taken for the end of the placeholder. The pattern must contain a placeholder.
  std::size_t d = pattern.find('d', percent);
  const std::string width = pattern.substr(percent + 1, d - percent - 1);
  std::string digits = std::to_string(number);
  // For "shot.%04d.png" and 7 the width text "04" reads as 4, and "7" becomes "0007". A number
  // longer than the width keeps all its digits.
  const std::size_t padded = width.empty() ? 0 : std::stoul(width);
  if (digits.size() < padded) digits.insert(0, padded - digits.size(), '0');
  return pattern.substr(0, percent) + digits + pattern.substr(d + 1);
}

}  // namespace

void make_frames(const fs::path& folder, const FrameSpec& spec) {
  fs::create_directories(folder);
  // Both ends count, so 1 to 10 is 10 frames. The test source has no end of its own; this count
  // stops FFmpeg.
  const std::int64_t count = spec.last - spec.first + 1;
  const std::string source = spec.source.empty() ? "testsrc=size=" + spec.size + ":rate=24" : spec.source;
  std::vector<std::string> argv{SYSTEM_FFMPEG, "-v", "error", "-y",        "-f",
                                "lavfi",       "-i", source,  "-frames:v", std::to_string(count)};
  if (!spec.filter.empty()) argv.insert(argv.end(), {"-vf", spec.filter});
  if (!spec.pix_fmt.empty()) argv.insert(argv.end(), {"-pix_fmt", spec.pix_fmt});
  // The output path goes last, because FFmpeg applies options to the output that follows them.
  argv.insert(argv.end(), {"-start_number", std::to_string(spec.first), (folder / spec.pattern).string()});
  run_or_throw(argv);
  // FFmpeg numbers its files without gaps, so the full range is rendered and the holes are made
  // afterwards. frame_name has to build the same names as FFmpeg, or nothing would be removed.
  for (std::int64_t number : spec.missing) fs::remove(folder / frame_name(spec.pattern, number));
}

void make_wav(const fs::path& path, double seconds) {
  // The sine source is endless too; -t sets the length.
  run_or_throw({SYSTEM_FFMPEG, "-v", "error", "-y", "-f", "lavfi", "-i",
                "sine=frequency=440:sample_rate=48000", "-t", fmt::format("{}", seconds), path.string()});
}

std::int64_t count_video_frames(const fs::path& movie) {
  const auto result = run({SYSTEM_FFPROBE, "-v", "error", "-count_frames", "-select_streams", "v:0",
                           "-show_entries", "stream=nb_read_frames", "-of", "csv=p=0", movie.string()});
  if (result.exit_code != 0) return -1;
  return transcoder::parse_whole_number(result.stdout_text).value_or(-1);
}

std::string stream_field(const fs::path& movie, const std::string& kind, const std::string& field) {
  const auto result = run({SYSTEM_FFPROBE, "-v", "error", "-select_streams", kind + ":0", "-show_entries",
                           "stream=" + field, "-of", "csv=p=0", movie.string()});
  return std::string(transcoder::trim(result.stdout_text));
}

double mean_luma(const fs::path& movie) {
  const auto result =
      run({SYSTEM_FFMPEG, "-v", "error", "-i", movie.string(), "-frames:v", "1", "-vf",
           "signalstats,metadata=print:key=lavfi.signalstats.YAVG:file=-", "-f", "null", "-"});
  const std::string key = "lavfi.signalstats.YAVG=";
  const std::size_t at = result.stdout_text.find(key);
  if (at == std::string::npos) return std::nan("");
  // stod stops at the line end, so the rest of the output can stay in the string.
  return std::stod(result.stdout_text.substr(at + key.size()));
}

MeanYuv mean_yuv(const fs::path& movie) {
  // With no key given, the filter prints all its statistics, so one run serves all three lookups
  // below.
  const auto result = run({SYSTEM_FFMPEG, "-v", "error", "-i", movie.string(), "-frames:v", "1", "-vf",
                           "signalstats,metadata=print:file=-", "-f", "null", "-"});
  const auto value = [&](const std::string& name) {
    const std::string key = "lavfi.signalstats." + name + "=";
    const std::size_t at = result.stdout_text.find(key);
    return at == std::string::npos ? std::nan("") : std::stod(result.stdout_text.substr(at + key.size()));
  };
  return {value("YAVG"), value("UAVG"), value("VAVG")};
}

bool working_folders_left(const fs::path& temp_folder) {
  // Looks at the folder's direct entries only, and throws when the folder does not exist.
  for (const auto& entry : fs::directory_iterator(temp_folder))
    if (entry.path().filename().string().starts_with("vexmoor_sequence_")) return true;
  return false;
}

std::string stream_summary(const fs::path& movie, const std::string& kind) {
  const auto result = run({SYSTEM_FFPROBE, "-v", "error", "-select_streams", kind + ":0", "-show_entries",
                           "stream=codec_name,width,height", "-of", "csv=p=0", movie.string()});
  return std::string(transcoder::trim(result.stdout_text));
}

}  // namespace vexmoor::sequence::test
