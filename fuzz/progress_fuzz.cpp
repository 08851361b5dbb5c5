// FFmpeg's output as the transcoders read it: the input's first line is the
// expected duration in seconds, the rest a stream cut into lines by the line
// splitter and read both as the machine-readable progress stream and as
// human-readable statistics lines. Cutting the stream into chunks must not
// change its lines; percents stay within 0..100 and ETAs keep their forms.
#include <charconv>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_support.hpp"
#include "transcoder/line_splitter.hpp"
#include "transcoder/progress.hpp"
#include "transcoder/progress_stream.hpp"

namespace {

using namespace vexmoor;
using namespace vexmoor::transcoder;

std::vector<std::string> split(std::string_view stream, bool cr_ends_line, std::size_t chunk) {
  std::vector<std::string> lines;
  LineSplitter splitter([&](std::string_view line) { lines.emplace_back(line); }, cr_ends_line);
  if (chunk == 0) {
    splitter.feed(stream);
  } else {
    for (std::size_t pos = 0; pos < stream.size(); pos += chunk) splitter.feed(stream.substr(pos, chunk));
  }
  splitter.finish();
  return lines;
}

bool eta_shape(const std::string& eta) {
  if (eta == NO_ETA) return true;
  // "MM:SS" or "HH:MM:SS" (hours may grow past two digits).
  std::size_t colons = 0;
  for (char c : eta) {
    if (c == ':')
      ++colons;
    else if (c < '0' || c > '9')
      return false;
  }
  return eta.size() >= 5 && (colons == 1 || colons == 2) && eta[eta.size() - 3] == ':';
}

void check_report(int percent, double fps, const std::string& eta) {
  if (percent < 0 || percent > 100) fuzz::fail("percent outside 0..100: " + std::to_string(percent));
  (void)fps;
  if (!eta_shape(eta)) fuzz::fail("ETA of unexpected shape: " + eta);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool ready = (fuzz::prepare_process(), true);
  (void)ready;
  const std::string_view input = fuzz::as_text(data, size);
  const std::size_t first_end = input.find('\n');
  const std::string_view head = input.substr(0, first_end);
  const std::string_view stream = first_end == std::string_view::npos ? "" : input.substr(first_end + 1);
  double duration = 60.0;
  std::from_chars(head.data(), head.data() + head.size(), duration);

  for (const bool cr_ends_line : {true, false}) {
    const auto whole = split(stream, cr_ends_line, 0);
    for (const std::size_t chunk : {std::size_t{1}, std::size_t{3}}) {
      if (split(stream, cr_ends_line, chunk) != whole) fuzz::fail("chunked stream gives other lines");
    }
  }

  ProgressStreamReader reader(duration, check_report);
  ProgressTracker tracker(duration, check_report);
  for (const auto& line : split(stream, true, 0)) {
    reader.process_line(line);
    tracker.process_line(line);
    if (const auto info = parse_ffmpeg_progress(line)) {
      if (info->frame < 0 || info->size < 0) fuzz::fail("negative frame count or size");
      if (!(info->time_seconds >= 0)) fuzz::fail("negative or NaN time");
      check_report(calculate_progress_percentage(info->time_seconds, duration), info->fps,
                   calculate_eta(info->time_seconds, duration, info->speed));
    }
    if (!eta_shape(format_eta(parse_time_to_seconds(line)))) fuzz::fail("format_eta of unexpected shape");
  }
  return 0;
}
