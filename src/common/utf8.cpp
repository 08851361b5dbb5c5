/*
 * Checks and repairs UTF-8 by walking a byte string one sequence at a time. Validation and
 * replacement both rest on utf8_sequence_length(), whose 0 makes the first stop and the second
 * swap out a single byte. utf8_prefix() looks at lead bytes alone, so it expects text that is
 * already valid.
 */
#include "common/utf8.hpp"

#include <algorithm>

namespace vexmoor {

std::size_t utf8_sequence_length(std::string_view bytes, std::size_t pos) {
  const auto at = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  // Read before any length check, so `pos` must lie inside `bytes`.
  const unsigned char lead = at(pos);
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;   // overlong forms
    if (lead == 0xED) high = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;   // overlong forms
    if (lead == 0xF4) high = 0x8F;  // beyond U+10FFFF
  } else {
    return 0;
  }
  if (pos + length > bytes.size()) return 0;
  // Only the second byte has a range that depends on the lead: E0 80 80 fails because 80 is below
  // A0, while E0 A0 80 passes with length 3.
  if (at(pos + 1) < low || at(pos + 1) > high) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if ((at(pos + i) & 0xC0) != 0x80) return 0;
  }
  return length;
}

bool is_valid_utf8(std::string_view bytes) {
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    const std::size_t length = utf8_sequence_length(bytes, pos);
    if (length == 0) return false;
    pos += length;
  }
  return true;
}

std::string replace_invalid_utf8(std::string_view bytes, std::string_view replacement) {
  std::string text;
  text.reserve(bytes.size());
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    if (const std::size_t length = utf8_sequence_length(bytes, pos)) {
      text.append(bytes.substr(pos, length));
      pos += length;
    } else {
      text.append(replacement);
      // Moves on by one byte only, so good text right after a broken sequence survives: E2 82 41
      // gives two replacements, then "A".
      ++pos;
    }
  }
  return text;
}

std::string to_valid_utf8(std::string_view bytes) {
  if (is_valid_utf8(bytes)) return std::string(bytes);
  return replace_invalid_utf8(bytes, "\xEF\xBF\xBD");
}

std::string utf8_prefix(std::string_view text, std::size_t count) {
  std::size_t end = 0;
  for (std::size_t seen = 0; end < text.size() && seen < count; ++seen) {
    const auto lead = static_cast<unsigned char>(text[end]);
    end += lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  }
  // A sequence cut off at the end of the text can push `end` past it, hence the clamp.
  return std::string(text.substr(0, std::min(end, text.size())));
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace vexmoor
