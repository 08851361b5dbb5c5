/*
 * Checks read_log_tail against small files written to a temporary folder. Each test writes a whole
 * file, reads its tail and compares the returned lines with the total, which counts the entire
 * file and not just the part returned. The cases cover the line limit, line ends and indentation,
 * a missing file, and invalid UTF-8.
 */
#include <gtest/gtest.h>

#include "host/service_routes.hpp"
#include "support/temp_env.hpp"

namespace vexmoor::host {
namespace {

using testing::TempDir;
using testing::write_file;

// Every line ends in "\n", so a count of 3 must read back as three lines, with no empty fourth.
std::string numbered_lines(int count) {
  std::string text;
  for (int i = 1; i <= count; ++i) text += "line " + std::to_string(i) + "\n";
  return text;
}

TEST(LogTailTest, KeepsTheLastLinesOldestFirst) {
  TempDir dir;
  const auto file = dir.path() / "serrin-server.log";

  write_file(file, numbered_lines(3));
  auto small = read_log_tail(file, 200);
  EXPECT_TRUE(small.exists);
  EXPECT_EQ(small.total_lines, 3u);
  EXPECT_EQ(small.lines, (std::vector<std::string>{"line 1", "line 2", "line 3"}));

  write_file(file, numbered_lines(500));
  auto big = read_log_tail(file, DEFAULT_LOG_LINES);
  EXPECT_EQ(big.total_lines, 500u);
  // Stops the test here on a wrong size, since front() and back() are undefined on an empty
  // vector.
  ASSERT_EQ(big.lines.size(), 200u);
  // The last 200 of 500 lines start at 500 - 200 + 1 = 301.
  EXPECT_EQ(big.lines.front(), "line 301");
  EXPECT_EQ(big.lines.back(), "line 500");

  EXPECT_TRUE(read_log_tail(file, 0).lines.empty());
  EXPECT_EQ(read_log_tail(file, 0).total_lines, 500u);
}

TEST(LogTailTest, TrimsIndentationAndHandlesLineEnds) {
  TempDir dir;
  const auto file = dir.path() / "log";
  // Two "\r\n" pairs, a lone "\r" and an unterminated end make four lines; counting "\r\n" as two
  // ends would give six.
  write_file(file, "Traceback:\r\n    at frame one  \r\n\tat frame two\rlast without end");
  auto tail = read_log_tail(file, 10);
  EXPECT_EQ(tail.total_lines, 4u);
  EXPECT_EQ(tail.lines,
            (std::vector<std::string>{"Traceback:", "at frame one", "at frame two", "last without end"}));
}

TEST(LogTailTest, MissingFileAndBytesThatAreNotUtf8) {
  TempDir dir;
  auto missing = read_log_tail(dir.path() / "absent.log", 200);
  EXPECT_FALSE(missing.exists);
  EXPECT_EQ(missing.total_lines, 0u);

  write_file(dir.path() / "utf8.log", "caf\xc3\xa9 \xe2\x9c\x93\n");
  EXPECT_EQ(read_log_tail(dir.path() / "utf8.log", 5).lines.at(0), "caf\xc3\xa9 \xe2\x9c\x93");

  // Bytes that are not UTF-8 (written by hand or by an older version) come
  // back as U+FFFD, so the log stays readable.
  const std::string R = "\xEF\xBF\xBD";
  // One U+FFFD stands for each rejected byte here: two for the overlong pair, three for the
  // surrogate. The cut sequence must not swallow the newline after it.
  const std::pair<std::string, std::string> cases[] = {
      {"bad \xff byte\n", "bad " + R + " byte"},
      {"cut \xc3\n", "cut " + R},
      {"overlong \xc0\xaf\n", "overlong " + R + R},
      {"surrogate \xed\xa0\x80\n", "surrogate " + R + R + R}};
  for (const auto& [bad, shown] : cases) {
    write_file(dir.path() / "bad.log", bad + "next\n");
    const auto tail = read_log_tail(dir.path() / "bad.log", 5);
    EXPECT_EQ(tail.lines, (std::vector<std::string>{shown, "next"})) << bad;
  }
}

}  // namespace
}  // namespace vexmoor::host
