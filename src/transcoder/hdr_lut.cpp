#include "transcoder/hdr_lut.hpp"

#include <algorithm>
#include <cmath>
#include <fstream>

#include <fmt/format.h>

#include "common/blocking.hpp"
#include "common/errors.hpp"
#include "common/uuid.hpp"
#include "platform/system.hpp"

namespace vexmoor::transcoder {
namespace fs = std::filesystem;
namespace {

// SMPTE ST 2084, in cd/m².
double pq_eotf(double signal) {
  constexpr double m1 = 2610.0 / 16384, m2 = 2523.0 / 4096 * 128;
  constexpr double c1 = 3424.0 / 4096, c2 = 2413.0 / 4096 * 32, c3 = 2392.0 / 4096 * 32;
  const double p = std::pow(std::clamp(signal, 0.0, 1.0), 1 / m2);
  return 10000 * std::pow(std::max(p - c1, 0.0) / (c2 - c3 * p), 1 / m1);
}

// ARIB STD-B67 inverse OETF: scene light, 0 to 1.
double hlg_scene_light(double signal) {
  constexpr double a = 0.17883277, b = 1 - 4 * a;
  const double c = 0.5 - a * std::log(4 * a);
  signal = std::clamp(signal, 0.0, 1.0);
  return signal <= 0.5 ? signal * signal / 3 : (std::exp((signal - c) / a) + b) / 12;
}

// BT.2100 HLG display light on the nominal 1000 cd/m² display: the system
// gamma 1.2 acts on the scene luminance, so the colour's hue stays.
LinearRgb hlg_display_light(const ColourClass& colour, double r, double g, double b) {
  const LinearRgb scene{hlg_scene_light(r), hlg_scene_light(g), hlg_scene_light(b)};
  const double ys = colour.wide_gamut ? 0.2627 * scene.r + 0.6780 * scene.g + 0.0593 * scene.b
                                      : 0.2126 * scene.r + 0.7152 * scene.g + 0.0722 * scene.b;
  const double gain = ys > 0 ? HDR_ASSUMED_PEAK * std::pow(ys, 0.2) : 0.0;
  return {gain * scene.r, gain * scene.g, gain * scene.b};
}

// BT.2087: linear BT.2020 to linear BT.709.
LinearRgb bt2020_to_bt709(const LinearRgb& c) {
  return {1.6605 * c.r - 0.5876 * c.g - 0.0728 * c.b, -0.1246 * c.r + 1.1329 * c.g - 0.0083 * c.b,
          -0.0182 * c.r - 0.1006 * c.g + 1.1187 * c.b};
}

// BT.1886 inverse (gamma 1/2.4): these are display light.
double bt709_display_signal(double linear) {
  return std::pow(std::clamp(linear, 0.0, 1.0), 1 / 2.4);
}

void write_lut_file(const fs::path& path, const std::string& text) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  // Written beside and renamed, so a job never reads a half-written LUT.
  const fs::path partial = path.parent_path() / (path.filename().string() + "." + uuid4_hex() + ".partial");
  {
    std::ofstream out(partial, std::ios::binary);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    if (!out)
      throw RuntimeFailure(fmt::format("Cannot write the HDR conversion LUT {}", platform::utf8_of(partial)));
  }
  fs::rename(partial, path, ec);
  if (ec) {
    fs::remove(partial, ec);
    if (!fs::exists(path)) {
      throw RuntimeFailure(fmt::format("Cannot write the HDR conversion LUT {}", platform::utf8_of(path)));
    }
  }
}

// A plain function: g++ 12 copies a lambda built inside a coroutine without
// its members' copy constructors, which frees the captured path twice.
Task<bool> write_lut_on_pool(const ColourClass& colour, const fs::path& path);

}  // namespace

LinearRgb hdr_to_linear_bt709(const ColourClass& colour, double r, double g, double b) {
  LinearRgb nits{0, 0, 0};
  if (colour.range == DynamicRange::pq) nits = {pq_eotf(r), pq_eotf(g), pq_eotf(b)};
  if (colour.range == DynamicRange::hlg) nits = hlg_display_light(colour, r, g, b);
  LinearRgb linear{nits.r / HDR_REFERENCE_WHITE, nits.g / HDR_REFERENCE_WHITE, nits.b / HDR_REFERENCE_WHITE};
  return colour.wide_gamut ? bt2020_to_bt709(linear) : linear;
}

LinearRgb bring_into_range(LinearRgb c) {
  const double largest = std::max({c.r, c.g, c.b});
  if (largest > 1) c = {c.r / largest, c.g / largest, c.b / largest};
  return {std::max(c.r, 0.0), std::max(c.g, 0.0), std::max(c.b, 0.0)};
}

std::string sdr_lut_text(const ColourClass& colour) {
  fmt::memory_buffer out;
  fmt::format_to(std::back_inserter(out), "LUT_3D_SIZE {}\n", SDR_LUT_SIZE);
  const double step = 1.0 / (SDR_LUT_SIZE - 1);
  // .cube order: red changes fastest.
  for (int b = 0; b < SDR_LUT_SIZE; ++b) {
    for (int g = 0; g < SDR_LUT_SIZE; ++g) {
      for (int r = 0; r < SDR_LUT_SIZE; ++r) {
        const LinearRgb c = bring_into_range(hdr_to_linear_bt709(colour, r * step, g * step, b * step));
        fmt::format_to(std::back_inserter(out), "{:.6f} {:.6f} {:.6f}\n", bt709_display_signal(c.r),
                       bt709_display_signal(c.g), bt709_display_signal(c.b));
      }
    }
  }
  return fmt::to_string(out);
}

fs::path sdr_lut_path(const ColourClass& colour) {
  // The name carries what decides the content and a version of the formulas.
  const std::string name = fmt::format("sdr_{}_{}_v1.cube", colour.range == DynamicRange::pq ? "pq" : "hlg",
                                       colour.wide_gamut ? "bt2020" : "bt709");
  return fs::temp_directory_path() / "vexmoor_colour" / name;
}

namespace {
Task<bool> write_lut_on_pool(const ColourClass& colour, const fs::path& path) {
  return run_blocking_on(blocking_pool(), [colour, path] {
    write_lut_file(path, sdr_lut_text(colour));
    return true;
  });
}
}  // namespace

Task<void> ensure_sdr_lut(const ColourClass& colour) {
  if (!colour.is_hdr()) co_return;
  const fs::path path = sdr_lut_path(colour);
  std::error_code ec;
  if (fs::exists(path, ec)) co_return;
  co_await write_lut_on_pool(colour, path);
}

}  // namespace vexmoor::transcoder
