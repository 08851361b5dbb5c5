/*
 * Merges partial updates into a job record and converts UTC times to and from text. Both writers
 * go through one formatter and differ in the separator and in whether a zero fraction is written.
 * The parser reads back the stored form, so a time with a four-digit year returns unchanged to the
 * microsecond. Text it cannot accept ends in one shared throw, with no partial result.
 */
#include "jobqueue/job.hpp"

#include <algorithm>
#include <cstdio>
#include <stdexcept>

namespace vexmoor::jobqueue {

namespace {

using std::chrono::days;
using std::chrono::microseconds;

struct Fields {
  std::chrono::year_month_day date;
  std::chrono::hh_mm_ss<microseconds> time;
};

// Flooring goes towards the past, not towards zero, so the time of day is never negative: one
// microsecond before 1970 splits into 1969-12-31 and 23:59:59.999999.
Fields split(TimePoint t) {
  const auto day = std::chrono::floor<days>(t);
  return {std::chrono::year_month_day(day), std::chrono::hh_mm_ss<microseconds>(t - day)};
}

// `separator` is ' ' for the stored form and 'T' for ISO 8601.
std::string format_time(TimePoint t, char separator, bool always_fraction) {
  const auto [date, time] = split(t);
  char text[48];
  int length =
      std::snprintf(text, sizeof text, "%04d-%02u-%02u%c%02d:%02d:%02d", static_cast<int>(date.year()),
                    static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), separator,
                    static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                    static_cast<int>(time.seconds().count()));
  const auto micros = time.subseconds().count();
  if (always_fraction || micros != 0) {
    length += std::snprintf(text + length, sizeof text - static_cast<std::size_t>(length), ".%06lld",
                            static_cast<long long>(micros));
  }
  return std::string(text, static_cast<std::size_t>(length));
}

[[noreturn]] void reject(const std::string& text) {
  throw std::invalid_argument("Invalid date-time: '" + text + "'");
}

// The `count` characters at `pos` as a decimal number; digits only.
int read_digits(const std::string& text, std::size_t pos, std::size_t count) {
  // No caller asks for more than six digits, so the value fits an int; the text must already be
  // known to be long enough.
  int value = 0;
  for (std::size_t i = pos; i < pos + count; ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') reject(text);
    value = value * 10 + (c - '0');
  }
  return value;
}

}  // namespace

// An absent member means no change, so an update cannot empty an optional field such as the error
// once it is set. The update's duration is not copied, as the record has no field for it.
void apply_update(JobData& job, const JobUpdate& update) {
  if (update.status) job.status = *update.status;
  if (update.progress) job.progress = *update.progress;
  if (update.stage) job.stage = *update.stage;
  if (update.error) job.error = update.error;
  if (update.fps) job.fps = update.fps;
  if (update.eta) job.eta = update.eta;
  if (update.output_path) job.output_path = update.output_path;
  if (update.output_size) job.output_size = update.output_size;
  if (update.media_id) job.media_id = update.media_id;
  if (update.started_at) job.started_at = update.started_at;
  if (update.completed_at) job.completed_at = update.completed_at;
  if (update.overall) {
    // A 35 arriving after 40 leaves 40, while the remaining time is replaced even by nothing,
    // which makes it unknown again.
    job.overall.percent = std::max(job.overall.percent, update.overall->percent);
    job.overall.eta = update.overall->eta;
  }
}

TimePoint utc_now() {
  return std::chrono::floor<microseconds>(std::chrono::system_clock::now());
}

std::string format_db_time(TimePoint t) {
  return format_time(t, ' ', true);
}

std::string format_iso_time(TimePoint t) {
  return format_time(t, 'T', false);
}

TimePoint parse_db_time(const std::string& text) {
  // "YYYY-MM-DD HH:MM:SS" is 19 characters; an optional ".f" to ".ffffff" follows.
  constexpr std::size_t BASE_LENGTH = 19;
  // Allows 19 or 21 to 26 characters; 20 would be a point without digits. The length comes first
  // because the fixed positions below are read without a bounds check.
  if (text.size() < BASE_LENGTH || text.size() == BASE_LENGTH + 1 || text.size() > BASE_LENGTH + 7)
    reject(text);
  if (text[4] != '-' || text[7] != '-' || text[10] != ' ' || text[13] != ':' || text[16] != ':') reject(text);

  const std::chrono::year_month_day date{std::chrono::year(read_digits(text, 0, 4)),
                                         std::chrono::month(static_cast<unsigned>(read_digits(text, 5, 2))),
                                         std::chrono::day(static_cast<unsigned>(read_digits(text, 8, 2)))};
  const int hours = read_digits(text, 11, 2);
  const int minutes = read_digits(text, 14, 2);
  const int seconds = read_digits(text, 17, 2);
  // Days the month lacks, such as 30 February, fail ok(); a leap second's 60 is refused too.
  if (!date.ok() || hours > 23 || minutes > 59 || seconds > 59) reject(text);

  int micros = 0;
  if (text.size() > BASE_LENGTH) {
    if (text[BASE_LENGTH] != '.') reject(text);
    const std::size_t digits = text.size() - BASE_LENGTH - 1;
    micros = read_digits(text, BASE_LENGTH + 1, digits);
    // Scales a short fraction to microseconds: ".5" reads as 5 and is multiplied by ten five
    // times, giving 500000.
    for (std::size_t i = digits; i < 6; ++i) micros *= 10;
  }
  return std::chrono::sys_days(date) + std::chrono::hours(hours) + std::chrono::minutes(minutes) +
         std::chrono::seconds(seconds) + microseconds(micros);
}

}  // namespace vexmoor::jobqueue
