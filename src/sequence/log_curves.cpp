#include "sequence/log_curves.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

namespace vexmoor::sequence {
namespace {

double cineon(double code) {
  constexpr double REF_BLACK = 95.0;
  constexpr double REF_WHITE = 685.0;
  constexpr double DENSITY_PER_CODE = 0.002;
  constexpr double FILM_GAMMA = 0.6;
  const auto gain = [](double cv) {
    return std::pow(10.0, (cv - REF_WHITE) * DENSITY_PER_CODE / FILM_GAMMA);
  };
  const double black = gain(REF_BLACK);
  return (gain(code * 1023.0) - black) / (1.0 - black);
}

// ARRI's published LogC3 parameters for exposure index 800.
double logc3(double t) {
  constexpr double CUT = 0.010591, A = 5.555556, B = 0.052272, C = 0.247190, D = 0.385537, E = 5.367655,
                   F = 0.092809;
  if (t > E * CUT + F) return (std::pow(10.0, (t - D) / C) - B) / A;
  return (t - F) / E;
}

// Sony's S-Log2 on legal-range code values, as reflectance.
double slog2(double code) {
  const double y = (code * 1023.0 - 64.0) / 876.0;
  const double x = y >= 0.030001222851889303 ? std::pow(10.0, (y - 0.616596 - 0.03) / 0.432699) - 0.037584
                                             : (y - 0.030001222851889303) / 5.0;
  return x * 0.9 * 219.0 / 155.0;
}

// Sony's S-Log3, as reflectance.
double slog3(double code) {
  const double cv = code * 1023.0;
  if (cv >= 171.2102946929) return std::pow(10.0, (cv - 420.0) / 261.5) * (0.18 + 0.01) - 0.01;
  return (cv - 95.0) * 0.01125 / (171.2102946929 - 95.0);
}

}  // namespace

std::optional<LogCurve> log_curve_of_mode(std::string_view mode) {
  if (mode == "auto" || mode == "cineon") return LogCurve::Cineon;
  if (mode == "logc") return LogCurve::LogC3;
  if (mode == "slog2") return LogCurve::SLog2;
  if (mode == "slog3") return LogCurve::SLog3;
  return std::nullopt;
}

double log_to_linear(LogCurve curve, double code) {
  switch (curve) {
    case LogCurve::Cineon:
      return cineon(code);
    case LogCurve::LogC3:
      return logc3(code);
    case LogCurve::SLog2:
      return slog2(code);
    case LogCurve::SLog3:
      return slog3(code);
  }
  return code;
}

double encode_display(const DisplayEncoding& encoding, double linear) {
  if (linear <= 0.0) return 0.0;
  if (encoding.rec709) return linear < 0.018 ? 4.5 * linear : 1.099 * std::pow(linear, 0.45) - 0.099;
  return std::pow(linear, 1.0 / encoding.gamma);
}

std::string cube_lut_1d(LogCurve curve, const DisplayEncoding& encoding, int size) {
  std::string text = fmt::format("LUT_1D_SIZE {}\n", size);
  text.reserve(text.size() + static_cast<std::size_t>(size) * 28);
  for (int i = 0; i < size; ++i) {
    const double code = static_cast<double>(i) / (size - 1);
    const double value = std::clamp(encode_display(encoding, log_to_linear(curve, code)), 0.0, 1.0);
    fmt::format_to(std::back_inserter(text), "{0:.6f} {0:.6f} {0:.6f}\n", value);
  }
  return text;
}

}  // namespace vexmoor::sequence
