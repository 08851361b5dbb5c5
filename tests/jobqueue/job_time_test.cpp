/*
 * Checks how job times turn into text and back, and how an update is merged into a job. Times are
 * built from calendar parts by one helper, then compared with a database form and an ISO form.
 * Only the database form is parsed back, first from full six-digit text, then from shorter
 * fractions, and finally from malformed or impossible input that must throw. Two single tests
 * cover the precision of the current time and the rule that an update changes just the members it
 * carries.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "jobqueue/job.hpp"
#include "jobqueue/store_test_support.hpp"

namespace vexmoor::jobqueue {
namespace {

using namespace std::chrono;

// Adds the time of day to midnight UTC of the given date, so no local time zone is involved.
// Nothing is range-checked here, so callers must pass a real date. For example, at(2024, 5, 6, 7,
// 8, 9, 500000) is half a second after 07:08:09.
TimePoint at(int y, unsigned mo, unsigned d, int h, int mi, int s, int us) {
  return sys_days(year_month_day(year(y), month(mo), day(d))) + hours(h) + minutes(mi) + seconds(s) +
         microseconds(us);
}

// One moment with both of its written forms. The database text has six fraction digits even for a
// whole second, while the ISO text then drops the fraction completely.
struct TimeCase {
  const char* name;
  TimePoint time;
  const char* db_text;
  const char* iso_text;
};

class JobTimeFormat : public ::testing::TestWithParam<TimeCase> {};

TEST_P(JobTimeFormat, FormatsAndParsesBack) {
  const auto& c = GetParam();
  EXPECT_EQ(format_db_time(c.time), c.db_text);
  EXPECT_EQ(format_iso_time(c.time), c.iso_text);
  EXPECT_EQ(parse_db_time(c.db_text), c.time);
}

// The case before 1970 has a negative count since the epoch. Seconds must be rounded down there to
// give 17:40 plus .500000; rounding towards zero would give 17:41 and a negative fraction.
INSTANTIATE_TEST_SUITE_P(
    Cases, JobTimeFormat,
    ::testing::Values(TimeCase{"OneMicrosecond", at(2024, 2, 29, 23, 59, 58, 1), "2024-02-29 23:59:58.000001",
                               "2024-02-29T23:59:58.000001"},
                      TimeCase{"WholeSecondHasNoIsoFraction", at(2024, 1, 1, 0, 0, 0, 0),
                               "2024-01-01 00:00:00.000000", "2024-01-01T00:00:00"},
                      TimeCase{"LargestFraction", at(1999, 12, 31, 12, 5, 9, 999999),
                               "1999-12-31 12:05:09.999999", "1999-12-31T12:05:09.999999"},
                      TimeCase{"Epoch", TimePoint{}, "1970-01-01 00:00:00.000000", "1970-01-01T00:00:00"},
                      TimeCase{"BeforeEpoch", at(1969, 7, 20, 20, 17, 40, 500000),
                               "1969-07-20 20:17:40.500000", "1969-07-20T20:17:40.500000"}),
    testing::CaseName());

struct ParseCase {
  const char* name;
  const char* text;
  TimePoint expected;
};

class JobTimeParseShortForms : public ::testing::TestWithParam<ParseCase> {};

TEST_P(JobTimeParseShortForms, Accepts) {
  EXPECT_EQ(parse_db_time(GetParam().text), GetParam().expected);
}

// The digits are read as a decimal fraction, not as a count of microseconds: ".5" is 500000 and
// ".012" is 12000, as if padded with zeros on the right to six digits.
INSTANTIATE_TEST_SUITE_P(
    Cases, JobTimeParseShortForms,
    ::testing::Values(ParseCase{"NoFraction", "2024-05-06 07:08:09", at(2024, 5, 6, 7, 8, 9, 0)},
                      ParseCase{"OneDigit", "2024-05-06 07:08:09.5", at(2024, 5, 6, 7, 8, 9, 500000)},
                      ParseCase{"ThreeDigits", "2024-05-06 07:08:09.012", at(2024, 5, 6, 7, 8, 9, 12000)}),
    testing::CaseName());

class JobTimeParseRejects : public ::testing::TestWithParam<const char*> {};

TEST_P(JobTimeParseRejects, Throws) {
  EXPECT_THROW(parse_db_time(GetParam()), std::invalid_argument);
}

// Several entries differ from valid text in one detail. "+024" has the width of a year but holds a
// sign, 29 February exists in 2024 but not in 2023, and second 60 is refused, so leap seconds
// cannot be written.
INSTANTIATE_TEST_SUITE_P(Cases, JobTimeParseRejects,
                         ::testing::Values("", "garbage", "2024-05-06", "2024-05-06 07:08",
                                           "2024-05-06T07:08:09",          // ISO separator
                                           "2024-05-06 07:08:09Z",         // zone
                                           "2024-05-06 07:08:09.",         // empty fraction
                                           "2024-05-06 07:08:09.1234567",  // seven digits
                                           "2024-05-06 07:08:09.12a", "2024-5-06 07:08:09",
                                           " 2024-05-06 07:08:09", "2024-05-06 07:08:09 ",
                                           "+024-05-06 07:08:09", "2024-13-01 00:00:00",
                                           "2023-02-29 00:00:00", "2024-04-31 00:00:00",
                                           "2024-05-06 24:00:00", "2024-05-06 07:60:00",
                                           "2024-05-06 07:08:60"));

TEST(JobTime, UtcNowIsTheSystemClockInMicroseconds) {
  // Rounded down to the precision of utc_now. A raw reading with finer ticks, say 5.0000009 s,
  // could otherwise exceed a utc_now of 5.000000 s taken just after it.
  const auto before = floor<microseconds>(system_clock::now());
  const auto now = utc_now();
  const auto after = system_clock::now();
  EXPECT_LE(before, now);
  EXPECT_LE(now, after);
}

TEST(JobUpdate, AppliesEveryPresentMemberAndNothingElse) {
  JobData job;
  job.id = "job-1";
  job.error = "old";
  JobUpdate update;
  update.status = "complete";
  update.progress = 100;
  update.stage = "uploading_transcoded";
  // A present zero has to be written like any other value; only an absent member means "leave as
  // it is".
  update.fps = 0.0;
  update.eta = "00:00";
  update.output_path = "/tmp/out.mp4";
  update.output_size = 42;
  update.media_id = "77";
  update.started_at = at(2024, 1, 1, 1, 0, 0, 1);
  update.completed_at = at(2024, 1, 1, 2, 0, 0, 2);
  // The expected job gets no counterpart for this, so the comparison also requires that a duration
  // in the update leaves the job itself unchanged.
  update.duration = 3600.0;

  // Copied before the update is applied, so id, error and all other members not assigned below are
  // expected to keep their earlier values.
  JobData expected = job;
  expected.status = "complete";
  expected.progress = 100;
  expected.stage = "uploading_transcoded";
  expected.fps = 0.0;
  expected.eta = "00:00";
  expected.output_path = "/tmp/out.mp4";
  expected.output_size = 42;
  expected.media_id = "77";
  expected.started_at = at(2024, 1, 1, 1, 0, 0, 1);
  expected.completed_at = at(2024, 1, 1, 2, 0, 0, 2);

  apply_update(job, update);
  EXPECT_TRUE(job == expected);
  EXPECT_EQ(job.error, "old");  // absent in the update, so untouched
}

}  // namespace
}  // namespace vexmoor::jobqueue
