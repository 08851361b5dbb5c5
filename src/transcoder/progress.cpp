#include "transcoder/progress.hpp"

#include <cmath>
#include <ctime>
#include <iostream>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "platform/system.hpp"
#include "transcoder/text.hpp"

namespace vexmoor::transcoder {
namespace {

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}
bool is_digit_or_point(char c) {
  return is_digit(c) || c == '.';
}
bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}
bool is_word(char c) {
  return is_digit(c) || c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

template <class Predicate>
std::size_t skip(std::string_view text, std::size_t pos, Predicate predicate) {
  while (pos < text.size() && predicate(text[pos])) ++pos;
  return pos;
}

// Tries `match` at every occurrence of `key` from the left; the first
// occurrence where it succeeds counts, as with a regular-expression search.
// `match` gets the position after the key and returns true on success.
template <class Match>
void search(std::string_view line, std::string_view key, Match match) {
  for (auto at = line.find(key); at != std::string_view::npos; at = line.find(key, at + 1)) {
    if (match(at + key.size())) return;
  }
}

// Whole number of a digit run; saturates rather than wrapping.
std::int64_t digits_value(std::string_view digits) {
  if (auto value = parse_whole_number(digits)) return *value;
  return std::numeric_limits<std::int64_t>::max();
}

std::int64_t saturating_multiply(std::int64_t value, std::int64_t factor) {
  if (value > std::numeric_limits<std::int64_t>::max() / factor)
    return std::numeric_limits<std::int64_t>::max();
  return value * factor;
}

// "time=" followed directly by dd:dd:dd.d+ (a negative time never matches).
std::optional<std::string_view> match_time(std::string_view line, std::size_t pos) {
  const auto two_digits = [&](std::size_t p) {
    return p + 2 <= line.size() && is_digit(line[p]) && is_digit(line[p + 1]);
  };
  if (!two_digits(pos) || pos + 2 >= line.size() || line[pos + 2] != ':') return std::nullopt;
  if (!two_digits(pos + 3) || pos + 5 >= line.size() || line[pos + 5] != ':') return std::nullopt;
  if (!two_digits(pos + 6) || pos + 8 >= line.size() || line[pos + 8] != '.') return std::nullopt;
  const std::size_t end = skip(line, pos + 9, is_digit);
  if (end == pos + 9) return std::nullopt;
  return line.substr(pos, end - pos);
}

// number [space] word-run "/s", with the backtracking of [\d.]+\s*\w+/s:
// the word run may start inside the number, since digits are word characters.
std::optional<std::string_view> match_bitrate(std::string_view line, std::size_t pos) {
  const std::size_t number_end = skip(line, pos, is_digit_or_point);
  for (std::size_t cut = number_end; cut > pos; --cut) {
    const std::size_t word_start = cut == number_end ? skip(line, cut, is_space) : cut;
    const std::size_t word_end = skip(line, word_start, is_word);
    if (word_end > word_start && line.substr(word_end, 2) == "/s")
      return line.substr(pos, word_end + 2 - pos);
  }
  return std::nullopt;
}

// Digits, optional space, then a word run for the unit. As with
// \d+\s*(\w+), a number without unit gives its last digit up as the unit.
bool match_size(std::string_view line, std::size_t pos, std::int64_t& size) {
  const std::size_t digits_end = skip(line, pos, is_digit);
  if (digits_end == pos) return false;
  std::size_t number_end = digits_end;
  std::size_t unit_start = skip(line, digits_end, is_space);
  if (unit_start == line.size() || !is_word(line[unit_start])) {
    if (digits_end - pos < 2) return false;
    number_end = digits_end - 1;
    unit_start = number_end;
  }
  const std::string unit =
      to_lower_ascii(line.substr(unit_start, skip(line, unit_start, is_word) - unit_start));
  const std::int64_t number = digits_value(line.substr(pos, number_end - pos));
  if (unit == "kb")
    size = saturating_multiply(number, 1024);
  else if (unit == "mb")
    size = saturating_multiply(number, 1048576);
  else
    size = number;
  return true;
}

std::string local_clock_time() {
  const std::time_t now = std::time(nullptr);
  const std::tm local = platform::local_time(now);
  char text[16];
  std::strftime(text, sizeof text, "%H:%M:%S", &local);
  return text;
}

}  // namespace

double parse_time_to_seconds(std::string_view time_str) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for (;;) {
    const auto colon = time_str.find(':', start);
    pieces.push_back(time_str.substr(start, colon == std::string_view::npos ? colon : colon - start));
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  if (pieces.size() != 3) return 0.0;
  const auto hours = parse_whole_number(pieces[0]);
  const auto minutes = parse_whole_number(pieces[1]);
  const auto seconds = parse_decimal(pieces[2]);
  if (!hours || !minutes || !seconds) return 0.0;
  return static_cast<double>(*hours) * 3600 + static_cast<double>(*minutes) * 60 + *seconds;
}

std::string format_eta(double seconds) {
  // Not finite (a zero total or speed upstream): no estimate rather than a crash.
  if (!(seconds > 0) || !std::isfinite(seconds)) return NO_ETA;
  const double hours = std::floor(seconds / 3600);
  const int minutes = static_cast<int>(std::floor(std::fmod(seconds, 3600) / 60));
  const int secs = static_cast<int>(std::floor(std::fmod(seconds, 60)));
  if (hours > 0) return fmt::format("{:02.0f}:{:02}:{:02}", hours, minutes, secs);
  return fmt::format("{:02}:{:02}", minutes, secs);
}

std::optional<ProgressInfo> parse_ffmpeg_progress(std::string_view line) {
  if (line.find("frame=") == std::string_view::npos) return std::nullopt;
  ProgressInfo info;
  search(line, "frame=", [&](std::size_t pos) {
    pos = skip(line, pos, is_space);
    const std::size_t end = skip(line, pos, is_digit);
    if (end == pos) return false;
    info.frame = digits_value(line.substr(pos, end - pos));
    return true;
  });
  search(line, "fps=", [&](std::size_t pos) {
    pos = skip(line, pos, is_space);
    const std::size_t end = skip(line, pos, is_digit_or_point);
    if (end == pos) return false;
    // A run such as "." or "1.2.3" matches but is no number: keep the default.
    if (auto fps = parse_decimal(line.substr(pos, end - pos))) info.fps = *fps;
    return true;
  });
  search(line, "time=", [&](std::size_t pos) {
    const auto time = match_time(line, pos);
    if (!time) return false;
    info.time = std::string(*time);
    info.time_seconds = parse_time_to_seconds(*time);
    return true;
  });
  search(line, "bitrate=", [&](std::size_t pos) {
    const auto bitrate = match_bitrate(line, skip(line, pos, is_space));
    if (!bitrate) return false;
    info.bitrate = std::string(*bitrate);
    return true;
  });
  search(line, "speed=", [&](std::size_t pos) {
    pos = skip(line, pos, is_space);
    const std::size_t end = skip(line, pos, is_digit_or_point);
    if (end == pos || end >= line.size() || line[end] != 'x') return false;
    info.speed = std::string(line.substr(pos, end + 1 - pos));
    return true;
  });
  search(line,
         "size=", [&](std::size_t pos) { return match_size(line, skip(line, pos, is_space), info.size); });
  return info;
}

int calculate_progress_percentage(double current_time, double total_duration) {
  if (!(total_duration > 0)) return 0;
  const double percent = std::trunc(current_time / total_duration * 100);
  // A negative position (FFmpeg starts some outputs slightly before zero)
  // must not give a negative percent.
  if (!(percent > 0)) return 0;
  return percent >= 99 ? 99 : static_cast<int>(percent);
}

std::string calculate_eta(double current_time, double total_duration, std::string_view speed) {
  while (!speed.empty() && speed.back() == 'x') speed.remove_suffix(1);
  const auto factor = parse_decimal(speed);
  if (!factor || !(*factor > 0)) return NO_ETA;
  return format_eta((total_duration - current_time) / *factor);
}

ProgressTracker::ProgressTracker(double total_duration, ProgressCallback callback)
    : total_duration_(total_duration), callback_(std::move(callback)) {}

void ProgressTracker::process_line(std::string_view line) {
  const auto info = parse_ffmpeg_progress(line);
  if (!info) return;
  const int percent = calculate_progress_percentage(info->time_seconds, total_duration_);
  if (percent == last_progress_) return;
  // Console only, by design: these lines would flood the log file.
  std::cout << fmt::format("[Progress] [{}] {}% (time={:.1f}s / {:.1f}s, fps={:.1f})", local_clock_time(),
                           percent, info->time_seconds, total_duration_, info->fps)
            << std::endl;
  last_progress_ = percent;
  const std::string eta = calculate_eta(info->time_seconds, total_duration_, info->speed);
  if (callback_) callback_(percent, info->fps, eta);
}

}  // namespace vexmoor::transcoder
