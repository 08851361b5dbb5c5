/*
 * Cleans tool output and converts numbers to and from text. Both parsers take the same path: trim,
 * drop a plus sign, then demand that from_chars consume all that is left, so bad input shows as an
 * absent value and never as a partial number. The number conversions do not depend on the locale.
 */
#include "transcoder/text.hpp"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "common/utf8.hpp"

namespace vexmoor::transcoder {
namespace {

constexpr std::string_view WHITE_SPACE = " \t\n\r\f\v";

// Drops a leading "+", which from_chars does not accept; a "-" stays for it.
std::string_view without_plus(std::string_view text) {
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && text.front() == '-') return {};  // "+-1"
  }
  return text;
}

}  // namespace

std::string decode_utf8_lossy(std::string_view bytes) {
  return replace_invalid_utf8(bytes, "");
}

std::string_view trim(std::string_view text) {
  const auto first = text.find_first_not_of(WHITE_SPACE);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(WHITE_SPACE);
  // The result views the caller's storage, which must outlive it.
  return text.substr(first, last - first + 1);
}

std::string to_lower_ascii(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

std::optional<std::int64_t> parse_whole_number(std::string_view text) {
  text = without_plus(trim(text));
  if (text.empty()) return std::nullopt;
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // "12kb" stops at the "k" and is refused; a number too large for 64 bits is absent too, not
  // wrapped.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<double> parse_decimal(std::string_view text) {
  text = without_plus(trim(text));
  if (text.empty()) return std::nullopt;
  double value = 0.0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // "inf" and "nan" do parse, so callers that need a finite number must check for it.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::string decimal_text(double value) {
  std::string text = fmt::format("{}", value);
  // The letters "n" and "i" keep "nan" and "inf" unchanged, while "3" becomes "3.0".
  if (text.find_first_of(".eEni") == std::string::npos) text += ".0";
  return text;
}

}  // namespace vexmoor::transcoder
