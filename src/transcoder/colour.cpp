/*
 * Sorts a video by transfer, primaries and bit depth, then writes the FFmpeg filter text that
 * turns it into 8-bit BT.709. The conversion has four outcomes: no steps, a plain pixel format
 * change, a LUT for HDR, or a gamut conversion through linear light for SDR in BT.2020. The order
 * of the tests decides between them, since one source can be HDR, wide-gamut and deep at once. The
 * output options only tag the encoded stream, so they belong with pictures that went through these
 * steps.
 */
#include "transcoder/colour.hpp"

#include <fmt/format.h>

#include "platform/system.hpp"
#include "transcoder/ffmpeg_tools.hpp"
#include "transcoder/hdr_lut.hpp"
#include "transcoder/probe.hpp"

namespace vexmoor::transcoder {
namespace {

bool is(const std::optional<std::string>& value, std::string_view expected) {
  return value && *value == expected;
}

// zimg's names where they differ from FFmpeg's tags.
std::string zimg_matrix(const std::optional<std::string>& color_space) {
  if (is(color_space, "bt2020c")) return "bt2020c";
  if (is(color_space, "bt2020nc") || is(color_space, "bt2020_ncl")) return "bt2020nc";
  if (is(color_space, "smpte170m") || is(color_space, "bt470bg")) return "170m";
  // Untagged and unknown matrices are read as BT.709.
  return "bt709";
}

}  // namespace

int bit_depth_of(std::string_view pix_fmt, std::optional<std::int64_t> bits_per_raw_sample) {
  // A reported depth of zero carries no information, so the pixel format name decides instead.
  if (bits_per_raw_sample && *bits_per_raw_sample > 0) return static_cast<int>(*bits_per_raw_sample);
  // Most markers include the byte order so that digits with another meaning do not match:
  // "yuv410p" has no "10le" and stays at 8 bits.
  for (const auto& [marker, bits] : {std::pair<std::string_view, int>{"p010", 10},
                                     {"p012", 12},
                                     {"p016", 16},
                                     {"10le", 10},
                                     {"10be", 10},
                                     {"12le", 12},
                                     {"12be", 12},
                                     {"16le", 16},
                                     {"16be", 16},
                                     {"9le", 9},
                                     {"9be", 9},
                                     {"14le", 14},
                                     {"14be", 14}}) {
    if (pix_fmt.find(marker) != std::string_view::npos) return bits;
  }
  return 8;
}

ColourClass classify_colour(const std::optional<std::string>& color_transfer,
                            const std::optional<std::string>& color_primaries, int bit_depth) {
  ColourClass colour;
  if (is(color_transfer, "smpte2084")) colour.range = DynamicRange::pq;
  if (is(color_transfer, "arib-std-b67")) colour.range = DynamicRange::hlg;
  // Gamut is independent of the transfer: BT.2020 primaries with an SDR transfer give a wide-gamut
  // source that is not HDR.
  colour.wide_gamut = is(color_primaries, "bt2020");
  colour.bit_depth = bit_depth;
  return colour;
}

ColourClass classify_colour(const VideoInfo& info) {
  return classify_colour(info.color_transfer, info.color_primaries, info.bit_depth.value_or(8));
}

std::optional<std::string> hdr_label(const ColourClass& colour) {
  if (colour.range == DynamicRange::pq) return "pq";
  if (colour.range == DynamicRange::hlg) return "hlg";
  return std::nullopt;
}

std::string sdr_conversion_steps(const VideoInfo& info) {
  const ColourClass colour = classify_colour(info);
  if (!colour.needs_conversion()) return "";
  // Only the depth is too high here, for example 10-bit BT.709, so no colour mathematics is
  // needed.
  if (!colour.is_hdr() && !colour.wide_gamut) return "format=yuv420p";
  // Tested before the gamut case because an HDR source in BT.2020 is also wide-gamut, and the last
  // chain would decode it with the BT.709 curve.
  if (colour.is_hdr()) {
    // Signal R'G'B' in 16 bits, the LUT, then BT.709 Y'CbCr.
    return fmt::format(
        "zscale=min={}:rin=tv:r=full,format=gbrp16le,lut3d=file={}:interp=tetrahedral,zscale=m=bt709:r=tv,"
        "format=yuv420p",
        zimg_matrix(info.color_space), escape_filter_value(platform::utf8_of(sdr_lut_path(colour))));
  }
  // Linear float in BT.709 primaries, then a 16-bit linear stage that clips
  // the negative (out-of-gamut) components before the BT.709 encoding (zimg
  // mirrors negatives through the curve).
  return fmt::format(
      "zscale=tin=bt709:pin=bt2020:min={}:rin=tv:t=linear:npl=100:p=bt709,format=gbrpf32le,zscale,"
      "format=gbrp16le,zscale=t=bt709:m=bt709:r=tv,format=yuv420p",
      zimg_matrix(info.color_space));
}

OptionList sdr_output_options() {
  return {
      {"profile:v", "high"}, {"color_primaries", "bt709"}, {"color_trc", "bt709"}, {"colorspace", "bt709"}};
}

}  // namespace vexmoor::transcoder
