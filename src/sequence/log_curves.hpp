#pragma once
// Camera and film log encodings decoded to scene-linear light, and the
// display encoding that follows, baked into a 1D LUT that FFmpeg's lut1d
// filter reads (.cube). Grey cards land on the same display value whether a
// shot arrives as linear EXR or as log DPX.
#include <optional>
#include <string>
#include <string_view>

namespace vexmoor::sequence {

enum class LogCurve {
  Cineon,  // Kodak printing density: reference black 95, white 685, 0.002 D per code, gamma 0.6
  LogC3,   // ARRI LogC3 at EI 800
  SLog2,   // Sony S-Log2
  SLog3,   // Sony S-Log3
};

// The curve of a log mode name ("auto" is Cineon, the encoding of DPX and
// Cineon files); nothing for "none" and names outside the table.
std::optional<LogCurve> log_curve_of_mode(std::string_view mode);

// Scene-linear light (0.18 = grey card) of a full-range code value in 0..1.
double log_to_linear(LogCurve curve, double code);

// How scene-linear light becomes display values: a power of 1/gamma, or the
// Rec. 709 transfer function.
struct DisplayEncoding {
  bool rec709 = false;
  double gamma = 2.2;
};
double encode_display(const DisplayEncoding& encoding, double linear);

// A .cube file text: LUT_1D_SIZE entries mapping code values 0..1 through
// the curve and the display encoding, clamped to 0..1. 4096 entries: one per
// code value of 12-bit frames (and four per 10-bit code), so the nearest
// entry, the cheapest lookup, is exact for them.
std::string cube_lut_1d(LogCurve curve, const DisplayEncoding& encoding, int size = 4096);

}  // namespace vexmoor::sequence
