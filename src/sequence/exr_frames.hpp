#pragma once
// EXR frames read with OpenEXR's own library: which layers a frame offers,
// and its display window handed out row by row as float RGBA. Everything
// here reads files and blocks: call it on a helper thread. Calls on
// different files may run at once on different threads; each call decodes
// single-threaded and holds a strip of rows, never a whole frame.
#include <array>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/errors.hpp"

namespace vexmoor::sequence {

// A frame the library cannot read; what() is the library's own message
// without the file name (the caller names the frame).
struct ExrReadFailure : RuntimeFailure {
  using RuntimeFailure::RuntimeFailure;
};

// A layer name the file does not have; what() names the valid ones:
// "Unknown layer 'spec' (valid: rgba, diffuse, depth)".
struct ExrLayerUnknown : InvalidValueFailure {
  ExrLayerUnknown(const std::string& layer, const std::vector<std::string>& valid_layers);
  std::string layer;
  std::vector<std::string> valid;
};

// CIE xy of the primaries and the white point.
struct Chromaticities {
  float red_x, red_y, green_x, green_y, blue_x, blue_y, white_x, white_y;
};

struct ExrFrameInfo {
  int width = 0, height = 0;        // display window size (the picture)
  std::vector<std::string> layers;  // selectable layers, the default (beauty) first
  std::string pixel_type;           // "half", "float" or "uint" of the default layer's colour channels
  std::optional<Chromaticities> chromaticities;  // when the default layer's header has the attribute
  bool luminance = false;                        // the default layer is Y (or Y/RY/BY) rather than R,G,B
  bool alpha = false;                            // the default layer has an A channel
};

// The layers and the picture of a frame, from its headers. Throws
// ExrReadFailure (also "No R, G, B or Y channels" when no layer is usable).
ExrFrameInfo inspect_exr_frame(const std::filesystem::path& file);

struct ExrReadOptions {
  std::string layer;                 // empty: the default (beauty) layer; else one of the listed names
  bool to_rec709_primaries = false;  // convert a non-Rec.709 chromaticities attribute to Rec.709
};

// Calls `row(y, rgba)` for every row of the display window, top to bottom,
// y from 0; rgba is width*4 floats (alpha 1 when the layer has none), valid
// during the call only. NaN becomes 0; +-infinity clamps to +-65504 (the
// largest half). Display area outside the data window is black (0,0,0,
// alpha 0); data outside the display window is cropped. Throws
// ExrReadFailure (possibly after some rows were handed out) and
// ExrLayerUnknown; an exception thrown by `row` ends the read and passes
// through unchanged.
void read_exr_frame(const std::filesystem::path& file, const ExrReadOptions& options,
                    const std::function<void(int y, const float* rgba)>& row);

// The 3x3 matrix (row-major, for column vectors) taking linear RGB in
// `from` primaries and white to Rec.709/D65 with Bradford adaptation; the
// exact identity when `from` is Rec.709/D65 within 1e-4.
std::array<double, 9> rec709_from(const Chromaticities& from);

}  // namespace vexmoor::sequence
