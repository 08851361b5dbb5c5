#pragma once
// Text helpers shared by the FFmpeg modules: tool output is bytes that may
// not be valid UTF-8, and numbers arrive as text in ffprobe's JSON.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/utf8.hpp"

namespace vexmoor::transcoder {

// The bytes as UTF-8 text, with every byte that is not part of a valid
// sequence dropped.
std::string decode_utf8_lossy(std::string_view bytes);

using vexmoor::utf8_prefix;

// The shortest decimal text that reads back as the same value, always with a
// fraction or exponent ("3.0", "0.16666666666666666", "1e-05").
std::string decimal_text(double value);

// `text` without ASCII white space at either end.
std::string_view trim(std::string_view text);

// `text` with ASCII letters in lower case.
std::string to_lower_ascii(std::string_view text);

// True when `needle` occurs in `text`.
inline bool contains(std::string_view text, std::string_view needle) {
  return text.find(needle) != std::string_view::npos;
}

// A whole number written in decimal (white space around and a sign allowed);
// absent when the text is anything else or out of range.
std::optional<std::int64_t> parse_whole_number(std::string_view text);

// A decimal number ("1.5", "-2", "1e3", ".5", "inf"; white space around and a
// sign allowed); absent when the text is anything else.
std::optional<double> parse_decimal(std::string_view text);

// An FFmpeg log line without the heap addresses in its context tags
// ("[dpx @ 0x55b0c1d2e3f0] Packing to 32bit required" becomes
// "[dpx] Packing to 32bit required"): they differ on every run and mean
// nothing to whoever reads a job's error.
std::string without_heap_addresses(std::string_view line);

}  // namespace vexmoor::transcoder
