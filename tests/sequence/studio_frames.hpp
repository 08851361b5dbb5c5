#pragma once
// Frames written at test time by OpenImageIO's oiiotool, the way compositing,
// rendering and scanning tools write them (DPX packings, byte orders and
// transfer characteristics; 16-bit and float TIFF; PNG, JPEG, TGA, BMP,
// WebP), and the published formulas their pictures are checked against.
#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace vexmoor::sequence::test {

inline constexpr const char* OIIOTOOL = "/usr/bin/oiiotool";

struct StudioFrames {
  std::string pattern = "shot.%04d.png";  // printf-style name inside the folder
  std::int64_t first = 1001;
  std::int64_t last = 1002;
  std::vector<double> color{0.18, 0.18, 0.18};  // one value per channel, 0..1
  bool srgb_encoded = false;                    // `color` is linear light, stored sRGB-encoded
  std::string data_type = "uint8";              // oiiotool -d: uint8, uint10, uint16, float...
  std::vector<std::pair<std::string, std::string>> attributes;  // --attrib NAME VALUE
  std::string size = "64x48";
};

// Writes the frames into `folder` (created): one written by oiiotool, the
// others copies of it. Throws when oiiotool fails.
void write_studio_frames(const std::filesystem::path& folder, const StudioFrames& spec);

// The frame file name `pattern` gives `number`.
std::string studio_frame_name(const std::string& pattern, std::int64_t number);

// Sets the transfer characteristic byte of a DPX file's image element 0.
void set_dpx_transfer(const std::filesystem::path& dpx, unsigned char code);

using Rgb = std::array<double, 3>;
struct Yuv {
  double y, cb, cr;
};

// IEC 61966-2-1 (sRGB) encoding of linear light.
double srgb_encode(double linear);
// ITU-R BT.709 opto-electronic transfer function.
double bt709_encode(double linear);
// Rounded to the nearest code of `bits` and back to 0..1, as a file stores it.
double quantized(double value, int bits);
// Display-referred R'G'B' to Y'CbCr with the BT.709 matrix (Kr 0.2126, Kb
// 0.0722), limited range, as code values of `bits` (Y 16-235, C 16-240 at 8).
Yuv rec709_limited(const Rgb& display, int bits = 8);

}  // namespace vexmoor::sequence::test
