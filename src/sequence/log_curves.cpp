#include "sequence/log_curves.hpp"

#include <fmt/format.h>

namespace vexmoor::sequence {
namespace {

// Each curve reads the code value (0..1) from ld(0) and gives scene-linear
// light (0.18 = grey card).
constexpr const char* CINEON =
    // Kodak printing density: reference black 95, white 685, 0.002 D per
    // code value, film gamma 0.6; black lifted to zero.
    "st(9,pow(10,(95-685)*0.002/0.6));"
    "(pow(10,(ld(0)*1023-685)*0.002/0.6)-ld(9))/(1-ld(9))";

// ARRI's published LogC3 parameters for exposure index 800: cut 0.010591,
// a 5.555556, b 0.052272, c 0.247190, d 0.385537, e 5.367655, f 0.092809.
constexpr const char* LOGC3 =
    "if(gt(ld(0),5.367655*0.010591+0.092809),"
    "(pow(10,(ld(0)-0.385537)/0.247190)-0.052272)/5.555556,"
    "(ld(0)-0.092809)/5.367655)";

// Sony's S-Log2 on legal-range code values, as reflectance.
constexpr const char* SLOG2 =
    "st(9,(ld(0)*1023-64)/876);"
    "if(gte(ld(9),0.030001222851889303),"
    "pow(10,(ld(9)-0.616596-0.03)/0.432699)-0.037584,"
    "(ld(9)-0.030001222851889303)/5)*0.9*219/155";

// Sony's S-Log3, as reflectance.
constexpr const char* SLOG3 =
    "st(9,ld(0)*1023);"
    "if(gte(ld(9),171.2102946929),"
    "pow(10,(ld(9)-420)/261.5)*(0.18+0.01)-0.01,"
    "(ld(9)-95)*0.01125/(171.2102946929-95))";

const char* linear_of(LogCurve curve) {
  switch (curve) {
    case LogCurve::Cineon:
      return CINEON;
    case LogCurve::LogC3:
      return LOGC3;
    case LogCurve::SLog2:
      return SLOG2;
    case LogCurve::SLog3:
      return SLOG3;
    case LogCurve::Linear:
      return "ld(0)";
  }
  return "ld(0)";
}

// Display value of the linear light in ld(1); nothing below black (a power
// of a negative number has no value).
std::string display_of(const DisplayEncoding& encoding) {
  if (encoding.rec709) return "if(lt(ld(1),0.018),4.5*ld(1),1.099*pow(ld(1),0.45)-0.099)";
  return fmt::format("pow(ld(1),1/{:.12f})", encoding.gamma);
}

}  // namespace

std::optional<LogCurve> log_curve_of_mode(std::string_view mode) {
  if (mode == "auto" || mode == "cineon") return LogCurve::Cineon;
  if (mode == "logc") return LogCurve::LogC3;
  if (mode == "slog2") return LogCurve::SLog2;
  if (mode == "slog3") return LogCurve::SLog3;
  return std::nullopt;
}

std::string log_to_display_expression(LogCurve curve, const DisplayEncoding& encoding) {
  // lutrgb truncates the result to an integer: +0.5 rounds it.
  return fmt::format("st(0,val/maxval);st(1,{});st(2,if(gt(ld(1),0),{},0));clip(ld(2),0,1)*maxval+0.5",
                     linear_of(curve), display_of(encoding));
}

}  // namespace vexmoor::sequence
