#pragma once
// The HDR to SDR conversion as a 3D LUT for FFmpeg's lut3d: from the
// source's R'G'B' signal (PQ or HLG, BT.2020 or BT.709 primaries) to 8-bit
// BT.709 display R'G'B'. A LUT lets the conversion follow BT.2100 exactly
// (HLG's system gamma acts on luminance, which zimg applies per component)
// and costs one interpolation per pixel instead of three float passes.
#include <filesystem>
#include <string>

#include "common/asio.hpp"
#include "transcoder/colour.hpp"

namespace vexmoor::transcoder {

// Lattice points a side.
inline constexpr int SDR_LUT_SIZE = 65;

// Linear BT.709 display light of one source signal, 1.0 = SDR white, before
// the range is brought in (R, G, B may pass 1 or fall below 0).
struct LinearRgb {
  double r, g, b;
};
LinearRgb hdr_to_linear_bt709(const ColourClass& colour, double r, double g, double b);

// The tone step: reference white stays 1.0; a colour whose largest
// component x passes 1 is scaled by 1/x (the hue stays); negatives become 0.
LinearRgb bring_into_range(LinearRgb c);

// The .cube text for an HDR source (PQ or HLG).
std::string sdr_lut_text(const ColourClass& colour);

// Where the LUT for `colour` lives: one file per kind of source in the
// system's temporary folder, the same for every job.
std::filesystem::path sdr_lut_path(const ColourClass& colour);

// Writes the LUT file for `colour` on a helper thread unless it is there
// already; nothing for sources that need no LUT.
Task<void> ensure_sdr_lut(const ColourClass& colour);

}  // namespace vexmoor::transcoder
