#pragma once
// EXR frames written at test time with OpenEXR's own library: any size,
// display and data window, compression, channel type, scan lines or tiles,
// line order, parts with names, layer-prefixed channels, luminance (Y, YA,
// Y/RY/BY) and a chromaticities attribute; each layer's pixels given by a
// function of the pixel position or as flat colour patches. Frames are
// written a band of rows at a time, so 4K frames need little memory.
#include <OpenEXR/ImfChromaticities.h>
#include <OpenEXR/ImfCompression.h>
#include <OpenEXR/ImfLineOrder.h>
#include <OpenEXR/ImfPixelType.h>

#include <ImathBox.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vexmoor::sequence::test {

using ExrColour = std::array<float, 4>;  // R, G, B, A
// A pixel's colour at absolute (data window) coordinates.
using ExrPixels = std::function<ExrColour(int x, int y)>;

// The box of `width` x `height` pixels whose top left pixel is (x, y).
Imath::Box2i exr_box(int x, int y, int width, int height);

// One colour everywhere.
ExrPixels exr_flat(ExrColour colour);

struct ExrPatch {
  Imath::Box2i box;  // absolute coordinates, inclusive
  ExrColour colour;
};
// Flat patches over a background; a later patch covers an earlier one.
ExrPixels exr_patches(std::vector<ExrPatch> patches, ExrColour background = {0.0f, 0.0f, 0.0f, 1.0f});

// Channel base names of the usual layouts. "Y" is the luminance of the
// pixel's R,G,B (the part's chromaticities give the weights), "RY" and "BY"
// its chroma ((R-Y)/Y, (B-Y)/Y), subsampled 2x2 as the format expects (the
// data window then needs even coordinates and size); any other name ("Z")
// takes the pixel's R.
inline const std::vector<std::string> EXR_RGBA{"R", "G", "B", "A"};
inline const std::vector<std::string> EXR_RGB{"R", "G", "B"};
inline const std::vector<std::string> EXR_Y{"Y"};
inline const std::vector<std::string> EXR_YA{"Y", "A"};
inline const std::vector<std::string> EXR_YC{"Y", "RY", "BY"};
inline const std::vector<std::string> EXR_YCA{"Y", "RY", "BY", "A"};

struct ExrTestLayer {
  std::string prefix;  // "diffuse" names the channels diffuse.R, diffuse.G ...; none when empty
  std::vector<std::string> channels = EXR_RGBA;
  ExrPixels pixels = exr_flat({0.18f, 0.18f, 0.18f, 1.0f});
  std::optional<Imf::PixelType> pixel_type;  // the part's when empty
};

struct ExrTestPart {
  std::string name;  // the part's name attribute, none when empty; multi-part files need one per part
  std::vector<ExrTestLayer> layers{ExrTestLayer{}};
  Imath::Box2i display_window = exr_box(0, 0, 64, 48);
  std::optional<Imath::Box2i> data_window;  // the display window when empty
  Imf::Compression compression = Imf::ZIP_COMPRESSION;
  Imf::PixelType pixel_type = Imf::HALF;
  Imf::LineOrder line_order = Imf::INCREASING_Y;  // RANDOM_Y needs tiles
  std::optional<std::pair<int, int>> tiles;       // tile width and height; scan lines when empty
  std::optional<Imf::Chromaticities> chromaticities;
  // Below 1, only this share of the rows (or tile rows) is written, as a
  // renderer stopped in the middle leaves a frame.
  double written = 1.0;
};

// Writes a one-part file; throws the library's exception when it refuses.
void write_exr(const std::filesystem::path& file, const ExrTestPart& part);
// Writes a multi-part file (a plain one-part file when given one part).
void write_exr(const std::filesystem::path& file, const std::vector<ExrTestPart>& parts);

// The value a channel of `type` stores for `value` (half rounding; uint
// conversion as the library does it), as float.
float exr_stored(Imf::PixelType type, float value);

// Cuts the file to `keep_fraction` of its size.
void exr_truncate(const std::filesystem::path& file, double keep_fraction);
// Overwrites `count` bytes from `offset` with a fixed pseudo-random pattern.
void exr_overwrite(const std::filesystem::path& file, std::uintmax_t offset, std::uintmax_t count);

}  // namespace vexmoor::sequence::test
