/*
 * Converts between running frame counts and SMPTE labels, and derives a movie's start timecode and
 * source names from its sequence. Arithmetic is done on real frame counts, wrapped to one day, and
 * labels appear only when text is made or a header is read. For drop-frame rates, label_count adds
 * the skipped labels and count_of takes them out again, so the two must agree on which minutes
 * skip. The rate passed in decides the counting, and a header's own drop-frame flag is not
 * consulted.
 */
#include "sequence/timecode.hpp"

#include <cmath>

#include <fmt/format.h>

#include "platform/system.hpp"

namespace vexmoor::sequence {
// Named, not anonymous: unity builds compile several files as one.
namespace timecode_count {
namespace {

constexpr int SECONDS_PER_MINUTE = 60;
constexpr int MINUTES_PER_HOUR = 60;
constexpr int HOURS_PER_DAY = 24;

// The tolerance accepts 29.97 as well as 30000/1001 (29.97003), while a true 30 stays outside it.
bool near_ntsc(double fps, int base) {
  return std::abs(fps - base * 1000.0 / 1001.0) < 0.0005;
}

// Labels drop-frame timecode skips at the start of each minute except every
// tenth: 2 at 29.97, 4 at 59.94.
int dropped_per_minute(double fps) {
  return is_drop_frame_rate(fps) ? timecode_rate(fps) / 15 : 0;
}

// Nine of ten minutes skip labels: at 29.97 this is 18000 - 18 = 17982 frames, at 59.94 it is
// 36000 - 36 = 35964.
std::int64_t frames_per_ten_minutes(double fps) {
  return std::int64_t{10} * SECONDS_PER_MINUTE * timecode_rate(fps) - 9 * dropped_per_minute(fps);
}

std::int64_t frames_per_day(double fps) {
  return frames_per_ten_minutes(fps) * 6 * HOURS_PER_DAY;
}

std::int64_t wrapped(std::int64_t frames, double fps) {
  const std::int64_t day = frames_per_day(fps);
  // The % operator keeps the sign of a negative count, so a day is added before the second %. At
  // 24 fps, -1 becomes 2073599.
  return ((frames % day) + day) % day;
}

// The label count (every label of the rate, none skipped) of a real frame
// count: drop-frame puts back the labels it skipped.
std::int64_t label_count(std::int64_t frames, double fps) {
  const int dropped = dropped_per_minute(fps);
  if (dropped == 0) return frames;
  const std::int64_t per_ten = frames_per_ten_minutes(fps);
  // Exactly the length of a minute that skips labels: 17982 / 10 is 1798, or 1800 - 2.
  const std::int64_t per_minute = per_ten / 10;
  const std::int64_t tens = frames / per_ten;
  const std::int64_t rest = frames % per_ten;
  // The first minute of each ten is longer by `dropped` frames, hence the subtraction. At 29.97,
  // frame 1799 is still in minute 0, while frame 1800 gives 1798 / 1798 = 1 and becomes label
  // 1802, shown as 00:01:00;02.
  const std::int64_t later_minutes = rest < dropped ? 0 : (rest - dropped) / per_minute;
  return frames + 9 * dropped * tens + dropped * later_minutes;
}

std::string text_of(std::int64_t frames, double fps) {
  const int rate = timecode_rate(fps);
  // Wrapping comes first because label_count expects a count that is not negative.
  const std::int64_t labels = label_count(wrapped(frames, fps), fps);
  const std::int64_t seconds = labels / rate;
  return fmt::format("{:02}:{:02}:{:02}{}{:02}", seconds / 3600 % HOURS_PER_DAY, seconds / 60 % 60,
                     seconds % 60, is_drop_frame_rate(fps) ? ';' : ':', labels % rate);
}

bool fits(const HeaderTimecode& timecode, int rate) {
  return timecode.hours >= 0 && timecode.hours < HOURS_PER_DAY && timecode.minutes >= 0 &&
         timecode.minutes < MINUTES_PER_HOUR && timecode.seconds >= 0 &&
         timecode.seconds < SECONDS_PER_MINUTE && timecode.frames >= 0 && timecode.frames < rate;
}

std::optional<std::int64_t> count_of(const HeaderTimecode& timecode, double fps) {
  const int rate = timecode_rate(fps);
  if (!fits(timecode, rate)) return std::nullopt;
  const std::int64_t minutes = std::int64_t{timecode.hours} * MINUTES_PER_HOUR + timecode.minutes;
  const int dropped = dropped_per_minute(fps);
  int frame = timecode.frames;
  // Labels 00:01:00;00 and ;01 do not exist at 29.97. Both move to ;02, which gives 1802 - 2 =
  // 1800, the inverse of label_count.
  if (dropped > 0 && timecode.seconds == 0 && minutes % 10 != 0 && frame < dropped) frame = dropped;
  const std::int64_t labels = (minutes * SECONDS_PER_MINUTE + timecode.seconds) * rate + frame;
  // minutes - minutes / 10 counts the minute starts that skipped labels, leaving out every tenth.
  return labels - dropped * (minutes - minutes / 10);
}

}  // namespace
}  // namespace timecode_count

bool is_drop_frame_rate(double fps) {
  return timecode_count::near_ntsc(fps, 30) || timecode_count::near_ntsc(fps, 60);
}

int timecode_rate(double fps) {
  // The negated comparison also catches NaN. Returning 1 keeps the divisions by the rate away from
  // zero.
  if (!(fps >= 1.0) || !std::isfinite(fps)) return 1;
  return static_cast<int>(std::lround(fps));
}

std::int64_t timecode_day_frames(double fps) {
  return timecode_count::frames_per_day(fps);
}

std::string timecode_text(std::int64_t frames, double fps) {
  return timecode_count::text_of(frames, fps);
}

std::optional<std::int64_t> timecode_frames(const HeaderTimecode& timecode, double fps) {
  return timecode_count::count_of(timecode, fps);
}

std::int64_t first_picture_timecode_frames(const SequenceInfo& sequence,
                                           const SequenceTranscodeSettings& settings) {
  const std::int64_t start = settings.start_frame.value_or(sequence.frame_range.first);
  if (const auto& header = sequence.source_header; header && header->timecode) {
    // A header that does not fit the movie's rate falls through to the frame number. Otherwise the
    // distance from the header's frame is added: 01:00:00:00 at 24 fps is 86400, so a header from
    // frame 1001 and a start of 1005 give 86404.
    if (const auto from_header = timecode_frames(*header->timecode, settings.fps))
      return timecode_count::wrapped(*from_header + (start - header->frame_number), settings.fps);
  }
  return timecode_count::wrapped(start, settings.fps);
}

std::int64_t movie_start_timecode_frames(const SequenceInfo& sequence,
                                         const SequenceTranscodeSettings& settings) {
  const std::int64_t first = first_picture_timecode_frames(sequence, settings);
  // The wrap matters when the first picture is at 00:00:00:00: the slate then takes the last frame
  // of the day.
  return settings.slate ? timecode_count::wrapped(first - 1, settings.fps) : first;
}

std::string movie_start_timecode(const SequenceInfo& sequence, const SequenceTranscodeSettings& settings) {
  return timecode_text(movie_start_timecode_frames(sequence, settings), settings.fps);
}

std::string sequence_name(const SequenceInfo& sequence) {
  constexpr std::string_view SEPARATORS = " ._-";
  std::string_view name = sequence.prefix;
  while (!name.empty() && SEPARATORS.find(name.back()) != std::string_view::npos) name.remove_suffix(1);
  while (!name.empty() && SEPARATORS.find(name.front()) != std::string_view::npos) name.remove_prefix(1);
  // A prefix made only of separators is empty by now, and the folder's name is used instead.
  if (!name.empty()) return std::string(name);
  return platform::utf8_of(platform::path_from_utf8(sequence.directory).filename());
}

std::string reel_name(const SequenceInfo& sequence) {
  if (sequence.source_header && sequence.source_header->reel && !sequence.source_header->reel->empty())
    return *sequence.source_header->reel;
  return sequence_name(sequence);
}

}  // namespace vexmoor::sequence
