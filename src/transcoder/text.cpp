/*
 * Turns the bytes printed by external tools into text and numbers, and numbers back into text.
 * Both parsers share one clean-up step for white space and a leading plus, and give an empty
 * optional instead of throwing. The trimmed views point into the caller's text, so that text must
 * outlive them.
 */
#include "transcoder/text.hpp"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "common/decimal.hpp"
#include "common/utf8.hpp"

namespace vexmoor::transcoder {
namespace {

constexpr std::string_view WHITE_SPACE = " \t\n\r\f\v";

// Drops a leading "+", which from_chars does not accept; a "-" stays for it.
std::string_view without_plus(std::string_view text) {
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    // With the plus gone, "-1" would read as a valid number; the empty view makes both parsers
    // report it as absent.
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
  // from_chars stops at the first character it cannot use, so without the end check "12kb" would
  // pass as 12. A value beyond 64 bits sets ec.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<double> parse_decimal(std::string_view text) {
  text = without_plus(trim(text));
  if (text.empty()) return std::nullopt;
  return parse_double(text);
}

std::string decimal_text(double value) {
  std::string text = fmt::format("{}", value);
  // The letters cover exponents, "inf" and "nan": 3 prints as "3" and gains ".0", while "1e-05"
  // stays as it is.
  if (text.find_first_of(".eEni") == std::string::npos) text += ".0";
  return text;
}

std::string without_heap_addresses(std::string_view line) {
  constexpr std::string_view marker = " @ 0x";
  const auto is_hex = [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  };
  std::string out;
  out.reserve(line.size());
  std::size_t i = 0;
  while (i < line.size()) {
    const std::size_t at = line.find(marker, i);
    if (at == std::string_view::npos) break;
    std::size_t end = at + marker.size();
    while (end < line.size() && is_hex(line[end])) ++end;
    out.append(line.substr(i, at - i));
    // Only a tag's address goes: " @ 0x" then hex digits up to the tag's end.
    if (end == at + marker.size() || (end < line.size() && line[end] != ']'))
      out.append(line.substr(at, end - at));
    // Resumes on the closing bracket, which is then copied with the next piece.
    i = end;
  }
  out.append(line.substr(i));
  return out;
}

}  // namespace vexmoor::transcoder
