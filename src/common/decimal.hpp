#pragma once
// Decimal numbers read the same way on every system and in every locale:
// the C++ library of macOS has no std::from_chars for floating point, and
// strtod reads the user's decimal comma.
#include <optional>
#include <string_view>

namespace vexmoor {

// The double nearest to the whole of `text` (ties to even), which is what
// std::from_chars reads in its general format: an optional "-", digits with
// an optional "." and an optional exponent ("e" or "E", a sign, digits), or
// "inf", "infinity", "nan", "nan(chars)" in any case. Absent when some of
// the text is left over, or the value lies beyond the largest double or is
// too small for the smallest one.
std::optional<double> parse_double(std::string_view text);

}  // namespace vexmoor
