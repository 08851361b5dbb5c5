#pragma once
// UTF-8 checks for bytes that come from outside: request targets, form
// fields, file names, peers' answers and child processes' output. Linux file
// names and HTTP bytes need not be UTF-8, while JSON, WebSocket text and the
// log must be.
#include <cstddef>
#include <string>
#include <string_view>

namespace vexmoor {

// Length of the valid UTF-8 sequence that starts at `pos`, or 0 when the byte
// there does not start one (overlong forms, surrogates and code points beyond
// U+10FFFF are invalid).
std::size_t utf8_sequence_length(std::string_view bytes, std::size_t pos);

bool is_valid_utf8(std::string_view bytes);

// The bytes as UTF-8 text, each byte that is not part of a valid sequence
// replaced by `replacement` (which may be empty: dropped).
std::string replace_invalid_utf8(std::string_view bytes, std::string_view replacement);

// The bytes as UTF-8 text, each byte that is not part of a valid sequence
// replaced by U+FFFD. Valid text comes back unchanged.
std::string to_valid_utf8(std::string_view bytes);

// The first `count` characters (code points, not bytes) of UTF-8 text.
std::string utf8_prefix(std::string_view text, std::size_t count);

// `text` with A-Z lowered; every other byte (UTF-8 included) kept as it is.
std::string ascii_lower(std::string_view text);

}  // namespace vexmoor
