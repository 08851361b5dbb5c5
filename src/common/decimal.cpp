#include "common/decimal.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <locale>
#include <sstream>
#include <string>

namespace vexmoor {
namespace {

// Up to 19 digits fit a 64-bit integer; a double holds integers exactly up
// to 2^53, and powers of ten up to 1e22.
constexpr int MOST_KEPT_DIGITS = 19;
constexpr std::uint64_t LARGEST_EXACT_INTEGER = std::uint64_t{1} << 53;
constexpr std::array<double, 23> EXACT_POWERS_OF_TEN{1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                                     1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                                     1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
// Exponents beyond this give zero or infinity whatever the digits.
constexpr long EXPONENT_LIMIT = 100000;

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// Whether `text` is `word` (lower case) in any case.
bool equals_in_any_case(std::string_view text, std::string_view word) {
  if (text.size() != word.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i] >= 'A' && text[i] <= 'Z' ? static_cast<char>(text[i] - 'A' + 'a') : text[i];
    if (c != word[i]) return false;
  }
  return true;
}

// "inf", "infinity", "nan" and "nan(letters, digits, _)".
std::optional<double> special_value(std::string_view text) {
  if (equals_in_any_case(text, "inf") || equals_in_any_case(text, "infinity"))
    return std::numeric_limits<double>::infinity();
  if (text.size() < 3 || !equals_in_any_case(text.substr(0, 3), "nan")) return std::nullopt;
  text.remove_prefix(3);
  if (text.empty()) return std::numeric_limits<double>::quiet_NaN();
  if (text.size() < 2 || text.front() != '(' || text.back() != ')') return std::nullopt;
  for (const char c : text.substr(1, text.size() - 2)) {
    const bool allowed = is_digit(c) || c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!allowed) return std::nullopt;
  }
  return std::numeric_limits<double>::quiet_NaN();
}

// A decimal as its first significant digits and a power of ten.
struct Decimal {
  std::uint64_t digits = 0;
  int kept = 0;          // significant digits in `digits`
  long exponent = 0;     // value = digits * 10^exponent, give or take the dropped digits
  bool dropped = false;  // a non-zero digit did not fit
};

// Reads the digits of `text` up to an exponent; returns where they end, or
// npos when there is no digit.
std::size_t read_digits(std::string_view text, Decimal& decimal) {
  std::size_t i = 0;
  bool seen_digit = false;
  bool after_point = false;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '.' && !after_point) {
      after_point = true;
      continue;
    }
    if (!is_digit(c)) break;
    seen_digit = true;
    const int digit = c - '0';
    if (decimal.kept == 0 && digit == 0) {
      if (after_point) --decimal.exponent;  // a leading zero only moves the point
    } else if (decimal.kept < MOST_KEPT_DIGITS) {
      decimal.digits = decimal.digits * 10 + static_cast<std::uint64_t>(digit);
      ++decimal.kept;
      if (after_point) --decimal.exponent;
    } else {
      decimal.dropped = decimal.dropped || digit != 0;
      if (!after_point) ++decimal.exponent;
    }
  }
  return seen_digit ? i : std::string_view::npos;
}

// Reads "e", a sign and digits; false when that is not the whole of `text`.
bool read_exponent(std::string_view text, Decimal& decimal) {
  if (text.empty()) return true;
  if (text.front() != 'e' && text.front() != 'E') return false;
  text.remove_prefix(1);
  const bool negative = !text.empty() && text.front() == '-';
  if (!text.empty() && (text.front() == '-' || text.front() == '+')) text.remove_prefix(1);
  if (text.empty()) return false;
  long exponent = 0;
  for (const char c : text) {
    if (!is_digit(c)) return false;
    exponent = std::min(exponent * 10 + (c - '0'), EXPONENT_LIMIT);
  }
  decimal.exponent += negative ? -exponent : exponent;
  return true;
}

// Digits and power of ten both exact in a double: one correctly rounded
// multiplication or division gives the nearest double.
std::optional<double> exact_value(const Decimal& decimal) {
  if (decimal.digits == 0) return 0.0;
  if (decimal.dropped || decimal.digits > LARGEST_EXACT_INTEGER) return std::nullopt;
  const long power = decimal.exponent < 0 ? -decimal.exponent : decimal.exponent;
  if (power >= static_cast<long>(EXACT_POWERS_OF_TEN.size())) return std::nullopt;
  const auto digits = static_cast<double>(decimal.digits);
  const double scale = EXACT_POWERS_OF_TEN[static_cast<std::size_t>(power)];
  return decimal.exponent < 0 ? digits / scale : digits * scale;
}

// Long or extreme numbers, rare in what the service reads: the C++ library's
// own reading in the classic locale, which rounds correctly too.
std::optional<double> library_value(std::string_view text) {
  std::istringstream in{std::string(text)};
  in.imbue(std::locale::classic());
  double value = 0.0;
  in >> value;
  if (in.fail()) return std::nullopt;  // beyond the largest double
  return value;
}

}  // namespace

std::optional<double> parse_double(std::string_view text) {
  const bool negative = !text.empty() && text.front() == '-';
  const std::string_view unsigned_text = negative ? text.substr(1) : text;
  if (const auto special = special_value(unsigned_text)) return negative ? -*special : *special;

  Decimal decimal;
  const std::size_t digits_end = read_digits(unsigned_text, decimal);
  if (digits_end == std::string_view::npos || !read_exponent(unsigned_text.substr(digits_end), decimal))
    return std::nullopt;
  std::optional<double> value = exact_value(decimal);
  if (!value) value = library_value(unsigned_text);
  // Too small for any double but zero, which from_chars refuses too.
  if (!value || (*value == 0.0 && decimal.digits != 0)) return std::nullopt;
  return negative ? -*value : *value;
}

}  // namespace vexmoor
