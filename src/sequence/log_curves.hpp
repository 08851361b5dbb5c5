#pragma once
// Camera and film log encodings decoded to scene-linear light, and the
// display encoding that follows, as one FFmpeg expression per code value:
// lutrgb evaluates it once for every code value and then converts each
// pixel with a table lookup. Grey cards land on the same display value
// whether a shot arrives as linear EXR or as log DPX.
#include <optional>
#include <string>
#include <string_view>

namespace vexmoor::sequence {

enum class LogCurve {
  Cineon,  // Kodak printing density: reference black 95, white 685, 0.002 D per code, gamma 0.6
  LogC3,   // ARRI LogC3 at EI 800
  SLog2,   // Sony S-Log2
  SLog3,   // Sony S-Log3
  Linear,  // scene-linear code values (DPX declaring a linear transfer): no curve
};

// The curve of a log mode name ("auto" is Cineon, the encoding of DPX and
// Cineon files); nothing for "none" and names outside the table.
std::optional<LogCurve> log_curve_of_mode(std::string_view mode);

// How scene-linear light becomes display values: a power of 1/gamma, or the
// Rec. 709 transfer function.
struct DisplayEncoding {
  bool rec709 = false;
  double gamma = 2.2;
};

// An FFmpeg expression (lut/lutrgb syntax) mapping the code value `val` of
// `maxval` through the curve and the display encoding, clamped to the code
// range and rounded to the nearest code.
std::string log_to_display_expression(LogCurve curve, const DisplayEncoding& encoding);

}  // namespace vexmoor::sequence
