/*
 * Turns key=value lines into progress callbacks. Time, fps and speed lines only update stored
 * state; a progress line then reports from what has been stored, so it sees just the values that
 * came before it. The percent comes from the helper shared with the statistics-line parser, the
 * remaining time from eta(), which reads the same fields.
 */
#include "transcoder/progress_stream.hpp"

#include <cmath>
#include <memory>

#include <fmt/format.h>

#include "transcoder/text.hpp"

namespace vexmoor::transcoder {

ProgressStreamReader::ProgressStreamReader(double duration, ProgressCallback callback)
    : duration_(duration), callback_(std::move(callback)) {}

void ProgressStreamReader::process_line(std::string_view raw_line) {
  // The views below point into this string, so it has to stay a named local for the whole call.
  const std::string decoded = decode_utf8_lossy(raw_line);
  const std::string_view line = trim(decoded);
  const auto equals = line.find('=');
  if (equals == std::string_view::npos) return;
  const std::string_view key = trim(line.substr(0, equals));
  const std::string_view value = trim(line.substr(equals + 1));

  if (key == "out_time_us") {
    // A value that is no whole number leaves the last time standing; 2500000 gives 2.5 s.
    if (auto microseconds = parse_whole_number(value))
      current_time_ = static_cast<double>(*microseconds) / 1000000;
  } else if (key == "fps") {
    if (auto fps = parse_decimal(value)) fps_ = *fps;
  } else if (key == "speed") {
    speed_ = std::string(value);
  } else if (key == "progress" && duration_ > 0) {
    const int percent = calculate_progress_percentage(current_time_, duration_);
    // Steps within one whole percent stay silent: 2.5 s and 2.55 s of 10 s are both 25.
    if (percent != last_percent_ && callback_) {
      last_percent_ = percent;
      callback_(percent, fps_, eta());
    }
  }
}

std::string ProgressStreamReader::eta() const {
  std::string_view speed = speed_;
  while (!speed.empty() && speed.back() == 'x') speed.remove_suffix(1);
  const auto factor = parse_decimal(speed);
  if (!factor || !(*factor > 0)) return NO_ETA;
  // With 100 s in total, 40 s done and speed "1.25x", 48 s remain, printed as "00:48".
  const double remaining = (duration_ - current_time_) / *factor;
  // Past the probed duration, or not finite: no estimate.
  if (!(remaining >= 0) || !std::isfinite(remaining)) return NO_ETA;
  // Up to one hour inclusive stays "MM:SS" (3600 s prints "60:00").
  if (remaining > 3600) return format_eta(remaining);
  return fmt::format("{:02}:{:02}", static_cast<int>(std::floor(remaining / 60)),
                     static_cast<int>(std::floor(std::fmod(remaining, 60))));
}

std::function<void(std::string_view)> make_progress_stream_reader(double duration,
                                                                  ProgressCallback callback) {
  // Copies of the returned handler share this one state through the pointer.
  auto reader = std::make_shared<ProgressStreamReader>(duration, std::move(callback));
  return [reader](std::string_view line) { reader->process_line(line); };
}

}  // namespace vexmoor::transcoder
