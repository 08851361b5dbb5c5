// Statistics-line helpers, the tracker and the progress stream reader, plus
// the reader on a real FFmpeg run.
#include <cmath>
#include <regex>
#include <string>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "transcoder/process.hpp"
#include "transcoder/progress.hpp"
#include "transcoder/progress_stream.hpp"
#include "transcoder/transcoder_test_support.hpp"

namespace vexmoor::transcoder::test {
namespace {

using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

// Equality compares fps exactly, so the tables use rates such as 25.5 that a double holds without
// rounding.
struct Report {
  int percent;
  double fps;
  std::string eta;
  bool operator==(const Report&) const = default;
};

// Lets the test framework print readable reports when a comparison of vectors fails.
std::ostream& operator<<(std::ostream& out, const Report& r) {
  return out << "(" << r.percent << ", " << r.fps << ", " << r.eta << ")";
}

// The callback keeps a reference to the vector, which must therefore outlive the tracker or reader
// that holds the callback.
ProgressCallback recorder(std::vector<Report>& reports) {
  return [&reports](int percent, double fps, const std::string& eta) {
    reports.push_back({percent, fps, eta});
  };
}

// Fractions are cut, not rounded: 59.9 gives 00:59, and 3725.7 gives 3600 + 120 + 5 seconds, so
// 01:02:05. Hours appear from 3600 on and may grow past two digits. Zero, negative and non-finite
// values all mean that the remaining time is unknown.
TEST(ProgressHelpersTest, FormatEta) {
  const std::pair<double, const char*> cases[] = {
      {0, "--:--"},       {-5, "--:--"},        {59.9, "00:59"},       {61, "01:01"},  {3599, "59:59"},
      {3600, "01:00:00"}, {3725.7, "01:02:05"}, {360000, "100:00:00"}, {NAN, "--:--"}, {INFINITY, "--:--"},
  };
  for (const auto& [seconds, expected] : cases) EXPECT_EQ(format_eta(seconds), expected) << seconds;
}

// Exactly three parts are accepted: 00:01:02.50 is 60 + 2.5 = 62.5. Two parts, four parts, letters
// and empty text give 0 and do not throw.
TEST(ProgressHelpersTest, ParseTimeToSeconds) {
  const std::pair<const char*, double> cases[] = {
      {"00:01:02.50", 62.5}, {"01:00:00", 3600.0}, {"01:02.5", 0.0}, {"aa:bb:cc", 0.0}, {"", 0.0},
      {"1:2:3:4", 0.0},
  };
  for (const auto& [text, expected] : cases) EXPECT_DOUBLE_EQ(parse_time_to_seconds(text), expected) << text;
}

TEST(ProgressHelpersTest, ParseFfmpegProgressReadsEveryField) {
  const auto info = parse_ffmpeg_progress(
      "frame=  250 fps= 30 q=23.0 size=    1024kB time=00:00:10.00 bitrate= 838.9kbits/s speed=1.25x");
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->frame, 250);
  EXPECT_DOUBLE_EQ(info->fps, 30.0);
  // The kB in the line counts as 1024 bytes, so the size is 1024 * 1024.
  EXPECT_EQ(info->size, 1024 * 1024);
  EXPECT_EQ(info->time, "00:00:10.00");
  EXPECT_DOUBLE_EQ(info->time_seconds, 10.0);
  EXPECT_EQ(info->bitrate, "838.9kbits/s");
  EXPECT_EQ(info->speed, "1.25x");
}

TEST(ProgressHelpersTest, ParseFfmpegProgressFieldByField) {
  // A line without statistics gives no value at all, while frame alone is enough for one; the
  // fields it lacks then take the defaults checked below.
  EXPECT_FALSE(parse_ffmpeg_progress("progress=continue").has_value());
  const auto only_frame = parse_ffmpeg_progress("frame=12");
  ASSERT_TRUE(only_frame.has_value());
  EXPECT_EQ(only_frame->frame, 12);
  EXPECT_DOUBLE_EQ(only_frame->fps, 0.0);
  EXPECT_EQ(only_frame->time, "00:00:00.00");
  EXPECT_EQ(only_frame->bitrate, "0kbits/s");
  EXPECT_EQ(only_frame->speed, "0x");
  EXPECT_EQ(only_frame->size, 0);

  // (fragment after "frame=1 ", field, expected text of that field)
  const std::tuple<const char*, const char*, std::string> cases[] = {
      {"size=    256kB", "size", "262144"},
      {"size=    2MB", "size", "2097152"},
      {"size=     256KiB", "size", "256"},
      {"size=N/A", "size", "0"},
      {"Lsize=  10kB", "size", "10240"},
      {"speed=N/A", "speed", "0x"},
      {"speed= 0.5x", "speed", "0.5x"},
      {"time=-00:00:00.04", "time", "00:00:00.00"},
      {"time=N/A time=00:01:00.5", "time", "00:01:00.5"},
      {"bitrate=N/A", "bitrate", "0kbits/s"},
      {"bitrate=  1200.5 kbits/s", "bitrate", "1200.5 kbits/s"},
      {"fps=N/A", "fps", "0"},
      {"fps=29.97", "fps", "29.97"},
  };
  // Each fragment follows a valid frame, so only the field under test varies. An N/A value falls
  // back to the default, Lsize is read like size (10 * 1024 = 10240), and an unreadable time is
  // passed over in favour of a later readable one.
  for (const auto& [fragment, field, expected] : cases) {
    const std::string line = std::string("frame=1 ") + fragment;
    const auto info = parse_ffmpeg_progress(line);
    // Must be fatal, because the value is dereferenced right after.
    ASSERT_TRUE(info.has_value()) << line;
    std::string actual;
    // Every field is turned into text so that one table can hold them all. A misspelt field name
    // would leave the text empty, which matches no expected entry.
    if (std::string(field) == "size") actual = std::to_string(info->size);
    if (std::string(field) == "speed") actual = info->speed;
    if (std::string(field) == "time") actual = info->time;
    if (std::string(field) == "bitrate") actual = info->bitrate;
    if (std::string(field) == "fps") actual = fmt::format("{:g}", info->fps);
    EXPECT_EQ(actual, expected) << line;
  }
}

// The share is cut to a whole number, 12.9 of 100 giving 12, and held between 0 and 99. Even 100
// of 100 gives 99, so a caller cannot take 100 from here as a sign of completion. A total of zero
// or less gives 0 instead of a division by it.
TEST(ProgressHelpersTest, CalculateProgressPercentage) {
  const std::tuple<double, double, int> cases[] = {
      {50, 0, 0},      {50, -1, 0},    {0, 100, 0},    {12.9, 100, 12},
      {99.9, 100, 99}, {100, 100, 99}, {150, 100, 99}, {-2, 10, 0},
  };
  for (const auto& [current, total, expected] : cases) {
    EXPECT_EQ(calculate_progress_percentage(current, total), expected) << current << " / " << total;
  }
}

// The estimate is the remaining media time divided by the speed: (100 - 10) / 2.0 = 45 seconds. A
// speed that is zero, negative or not a number, or a position past the end, gives the unknown
// mark. Extra x characters after the number do no harm, so "1xx" counts as 1.
TEST(ProgressHelpersTest, CalculateEta) {
  const std::tuple<double, double, const char*, const char*> cases[] = {
      {10, 100, "2.0x", "00:45"}, {10, 100, "0x", "--:--"},     {10, 100, "N/A", "--:--"},
      {120, 100, "1x", "--:--"},  {0, 7200, "1xx", "02:00:00"}, {10, 100, "-1x", "--:--"},
  };
  for (const auto& [current, total, speed, expected] : cases) {
    EXPECT_EQ(calculate_eta(current, total, speed), expected) << current << " " << total << " " << speed;
  }
}

TEST(ProgressTrackerTest, ReportsEachPercentOnceOnTheConsoleAndTheCallback) {
  std::vector<Report> reports;
  ProgressTracker tracker(100.0, recorder(reports));
  LogCapture log;
  CaptureStdout();
  tracker.process_line("no statistics here");
  tracker.process_line("frame=  10 fps= 25.0 time=00:00:10.00 speed=2.0x");
  // Still 10%, as 10.5 is cut to 10, so this line must leave no trace: its 26 fps appears neither
  // in the reports nor on the console.
  tracker.process_line("frame=  11 fps= 26.0 time=00:00:10.50 speed=2.0x");
  tracker.process_line("frame=  20 fps= 30.0 time=00:00:20.00 speed=N/A");
  const std::string console = GetCapturedStdout();

  EXPECT_EQ(reports, (std::vector<Report>{{10, 25.0, "00:45"}, {20, 30.0, "--:--"}}));
  EXPECT_EQ(tracker.last_progress(), 20);
  // The clock time varies from run to run and is matched by digits only. regex_match covers the
  // whole output, so a third line would fail the test.
  const std::regex line(R"(\[Progress\] \[\d\d:\d\d:\d\d\] 10% \(time=10\.0s / 100\.0s, fps=25\.0\)\n)"
                        R"(\[Progress\] \[\d\d:\d\d:\d\d\] 20% \(time=20\.0s / 100\.0s, fps=30\.0\)\n)");
  EXPECT_TRUE(std::regex_match(console, line)) << console;
  // The progress lines go straight to standard output and must not appear a second time through
  // the logger.
  EXPECT_EQ(log.text(), "");
}

TEST(ProgressTrackerTest, FirstLineReportsEvenZeroAndWorksWithoutCallback) {
  // With a duration of 0 every percentage is 0. The first 0% is still news and gets printed, the
  // second is a repeat and does not; the empty callback must simply be passed over.
  ProgressTracker tracker(0.0, nullptr);
  CaptureStdout();
  tracker.process_line("frame=1 time=00:00:01.00");
  tracker.process_line("frame=2 time=00:00:02.00");
  const std::string console = GetCapturedStdout();
  EXPECT_EQ(tracker.last_progress(), 0);
  EXPECT_NE(console.find("] 0% (time=1.0s / 0.0s, fps=0.0)"), std::string::npos) << console;
  EXPECT_EQ(console.find("time=2.0s"), std::string::npos) << console;
}

// Feeds `lines` to a reader of `duration` and gives back its reports.
std::vector<Report> read_stream(double duration, const std::vector<std::string>& lines) {
  std::vector<Report> reports;
  // One reader takes all the lines, because it gathers values across calls and reports only when a
  // progress line closes the block.
  const auto handler = make_progress_stream_reader(duration, recorder(reports));
  for (const auto& line : lines) handler(line);
  return reports;
}

// Rate and speed carry over between blocks: at 20 s the earlier 2.0x still holds, so (100 - 20) /
// 2 = 40 seconds. Unlike the tracker, the reader stays silent when the duration is 0. The hour
// form starts above 3600 here: 3610 - 10 stays 60:00, 3610.5 - 10 becomes 01:00:00, whereas
// format_eta already switches at 3600.
TEST(ProgressStreamReaderTest, ReportsWholePercentChangesWithRateAndEta) {
  struct Case {
    const char* name;
    double duration;
    std::vector<std::string> lines;
    std::vector<Report> expected;
  };
  const Case cases[] = {
      {"first block reports 0%", 100, {"fps=0.00", "speed=N/A", "progress=continue"}, {{0, 0.0, "--:--"}}},
      {"one report per percent",
       100,
       {"out_time_us=10000000", "fps=25.5", "speed=2.0x", "progress=continue", "out_time_us=10500000",
        "progress=continue", "out_time_us=20000000", "progress=end"},
       {{10, 25.5, "00:45"}, {20, 25.5, "00:40"}}},
      {"duration 0 never reports", 0, {"out_time_us=1000000", "progress=continue", "progress=end"}, {}},
      {"N/A position is ignored",
       100,
       {"out_time_us=50000000", "progress=continue", "out_time_us=N/A", "progress=continue"},
       {{50, 0.0, "--:--"}}},
      {"white space, bad values and other keys",
       100,
       {"  out_time_us = 30000000  ", "fps=abc", "bitrate=12kbits/s", "no equals sign", "speed= 1x ",
        "progress=continue"},
       {{30, 0.0, "01:10"}}},
      {"exactly one hour left stays MM:SS",
       3610,
       {"out_time_us=10000000", "speed=1.00x", "progress=continue"},
       {{0, 0.0, "60:00"}}},
      {"just over one hour",
       3610.5,
       {"out_time_us=10000000", "speed=1.00x", "progress=continue"},
       {{0, 0.0, "01:00:00"}}},
      {"beyond the duration",
       10,
       {"out_time_us=12000000", "speed=1x", "progress=continue"},
       {{99, 0.0, "--:--"}}},
      {"negative start position",
       1,
       {"out_time_us=-23220", "speed=1x", "progress=continue"},
       {{0, 0.0, "00:01"}}},
  };
  // Every case gets a fresh reader, so no value or percentage leaks from one case into the next.
  for (const auto& c : cases) EXPECT_EQ(read_stream(c.duration, c.lines), c.expected) << c.name;
}

TEST(ProgressStreamReaderTest, InvalidUtf8IsDroppedBeforeParsing) {
  // The literal is split because a hex escape swallows all hex digits after it, here the zeros.
  // Without the bad byte the value is 50000000 microseconds, or 50 of 100 seconds.
  const std::vector<Report> reports = read_stream(100, {std::string("out_time_us=5\xff"
                                                                    "0000000"),
                                                        "progress=continue"});
  EXPECT_EQ(reports, (std::vector<Report>{{50, 0.0, "--:--"}}));
}

// FFmpeg writes its progress blocks to standard output through pipe:1, and the runner hands them
// line by line to the reader.
TEST(ProgressStreamReaderTest, ReaderOnTheRunnerFollowsARealEncode) {
  vexmoor::testing::TempDir dir;
  std::vector<Report> reports;
  const ProcessResult result = run_on_loop([&](asio::io_context& io) {
    ProcessOptions options;
    options.argv = {SYSTEM_FFMPEG,
                    "-y",
                    "-f",
                    "lavfi",
                    "-i",
                    "testsrc=size=320x240:rate=25",
                    "-t",
                    "2",
                    "-c:v",
                    "libx264",
                    "-preset",
                    "ultrafast",
                    "-progress",
                    "pipe:1",
                    "-stats_period",
                    "0.5",
                    (dir.path() / "out.mp4").string()};
    options.timeout = std::chrono::seconds(60);
    // The reader gets each line as it comes, so the text itself need not be kept; the empty
    // stdout_text is checked below.
    options.keep_stdout = false;
    // The duration matches the "-t 2" above; a different value would skew every percentage.
    options.on_stdout_line = make_progress_stream_reader(2.0, recorder(reports));
    return run_process(io, std::move(options));
  });
  ASSERT_EQ(result.exit_code, 0) << result.stderr_text;
  EXPECT_EQ(result.stdout_text, "");
  ASSERT_FALSE(reports.empty());
  for (std::size_t i = 0; i < reports.size(); ++i) {
    EXPECT_GE(reports[i].percent, 0);
    EXPECT_LE(reports[i].percent, 99);
    // Strictly greater, not equal: a percentage is reported only when it changes, and the position
    // in an encode moves forward. How many reports come depends on the machine's speed, so only
    // their order and range are checked.
    if (i > 0) {
      EXPECT_GT(reports[i].percent, reports[i - 1].percent);
    }
  }
}

}  // namespace
}  // namespace vexmoor::transcoder::test
