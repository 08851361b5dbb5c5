#pragma once
// What a video's colour is (HDR transfer, BT.2020 primaries, more than 8
// bits) and the CPU filter steps that make it an 8-bit BT.709 SDR picture
// for the web movie and the thumbnails. Pure functions.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "transcoder/presets.hpp"

namespace vexmoor::transcoder {

struct VideoInfo;

enum class DynamicRange { sdr, pq, hlg };

struct ColourClass {
  DynamicRange range = DynamicRange::sdr;
  bool wide_gamut = false;  // BT.2020 primaries
  int bit_depth = 8;

  bool is_hdr() const { return range != DynamicRange::sdr; }
  // Anything but 8-bit SDR BT.709 gets converted.
  bool needs_conversion() const { return is_hdr() || wide_gamut || bit_depth > 8; }
};

// Linear light is scaled so that HDR reference white (203 cd/m²: PQ's
// absolute level, HLG's 75 % signal on a 1000 cd/m² display) is 1.0.
inline constexpr double HDR_REFERENCE_WHITE = 203.0;
// cd/m²: the HLG display that BT.2100's system gamma 1.2 is set for.
inline constexpr double HDR_ASSUMED_PEAK = 1000.0;

// Bits per sample: bits_per_raw_sample when ffprobe gives it, else read from
// the pixel format name ("yuv420p10le" 10, "p010le" 10, anything else 8).
int bit_depth_of(std::string_view pix_fmt, std::optional<std::int64_t> bits_per_raw_sample);

ColourClass classify_colour(const std::optional<std::string>& color_transfer,
                            const std::optional<std::string>& color_primaries, int bit_depth);
ColourClass classify_colour(const VideoInfo& info);

// "pq", "hlg" or nothing, as the metadata record names the source.
std::optional<std::string> hdr_label(const ColourClass& colour);

// The CPU steps to 8-bit BT.709 yuv420p; empty when the source needs none.
// HDR sources go through the LUT at sdr_lut_path (ensure_sdr_lut writes it).
std::string sdr_conversion_steps(const VideoInfo& info);

// High profile and BT.709 tags for a converted movie.
OptionList sdr_output_options();

}  // namespace vexmoor::transcoder
