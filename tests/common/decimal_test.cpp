// parse_double against the standard library's std::from_chars, which this
// system's library has for floating point: the same acceptance, and the same
// bits for every value, whether the digits are few enough for the exact
// path or not.
#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/decimal.hpp"

namespace vexmoor::decimal_case {
namespace {

// What std::from_chars reads from the whole of `text`.
std::optional<double> standard_reading(const std::string& text) {
  double value = 0.0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::uint64_t bits_of(double value) {
  std::uint64_t bits = 0;
  std::memcpy(&bits, &value, sizeof bits);
  return bits;
}

void expect_as_standard(const std::string& text) {
  SCOPED_TRACE(text);
  const std::optional<double> expected = standard_reading(text);
  const std::optional<double> parsed = parse_double(text);
  ASSERT_EQ(parsed.has_value(), expected.has_value());
  if (!expected) return;
  if (std::isnan(*expected)) {
    EXPECT_TRUE(std::isnan(*parsed));
    EXPECT_EQ(std::signbit(*parsed), std::signbit(*expected));
  } else {
    EXPECT_EQ(bits_of(*parsed), bits_of(*expected)) << fmt::format("{} against {}", *parsed, *expected);
  }
}

TEST(ParseDoubleTest, ReadsAndRefusesWhatFromCharsDoes) {
  const char* const cases[] = {
      // what FFmpeg and ffprobe print
      "0",
      "-0",
      "23.976",
      "29.97",
      "0.040000",
      "1.5",
      "3600.000000",
      "1e5",
      "1E-5",
      ".5",
      "5.",
      "-12.25",
      "00012",
      "0.000",
      "7",
      "1234567890123",
      // more digits than the exact path takes
      "123456789012345678901234567890",
      "0.30000000000000004",
      "2.2250738585072011e-308",
      "9007199254740993",
      "1.00000000000000000000000000001",
      "0.1000000000000000055511151231257827",
      // ends of the range
      "4.9e-324",
      "2e-324",
      "1e-400",
      "1.7976931348623157e308",
      "1.7976931348623159e308",
      "1e400",
      "123e-30",
      "1e22",
      "1e23",
      "9007199254740992e22",
      // words
      "inf",
      "-Infinity",
      "INF",
      "nan",
      "-nan",
      "NaN(123_abc)",
      "nan()",
      "infinit",
      "nan(1 2)",
      "nanx",
      // not numbers, or not only numbers
      "",
      "-",
      ".",
      "-.",
      "e5",
      "1e",
      "1e+",
      "1e-x",
      "1.2.3",
      "+1",
      " 1",
      "1 ",
      "0x10",
      "1,5",
      "--1",
      "1e5x",
      "1..2",
  };
  for (const char* text : cases) expect_as_standard(text);
}

// Digit strings of every length up to 25 and exponents on both sides of the
// exact path, made by a fixed generator so that a failure repeats.
TEST(ParseDoubleTest, GivesTheNearestDoubleForManyDecimals) {
  std::uint64_t state = 0x9E3779B97F4A7C15u;
  const auto next = [&state] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  for (int round = 0; round < 20000; ++round) {
    std::string digits = std::to_string(next());
    digits += std::to_string(next());
    digits.resize(1 + next() % 25);
    const std::size_t point = next() % (digits.size() + 1);
    std::string text = digits.substr(0, point) + "." + digits.substr(point);
    if (text == ".") text = "0";
    const int exponent = static_cast<int>(next() % 80) - 40;
    if (round % 3 != 0) text += fmt::format("e{}", exponent);
    if (round % 5 == 0) text = "-" + text;
    expect_as_standard(text);
    if (::testing::Test::HasFailure()) return;
  }
}

// What the service prints comes back as the same double.
TEST(ParseDoubleTest, ReadsBackTheShortestTextOfADouble) {
  const double values[] = {0.1, 1.0 / 3.0, 23.976, 59.94, 1e-7, 123456.789, 5e-324, 1.7976931348623157e308};
  for (const double value : values) {
    SCOPED_TRACE(value);
    const auto parsed = parse_double(fmt::format("{}", value));
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(bits_of(*parsed), bits_of(value));
  }
}

}  // namespace
}  // namespace vexmoor::decimal_case
