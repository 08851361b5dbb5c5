#pragma once
// The layers of an EXR file as the frame reader sees them (internal to
// exr_frames.cpp): a set of colour channels with a common prefix in one
// part, holding R,G,B (alpha optional) or Y (RY/BY and A optional).
#include <string>
#include <vector>

#include <OpenEXR/ImfMultiPartInputFile.h>

namespace vexmoor::sequence::exr {

struct Layer {
  std::string name;        // part name and prefix joined by '.', "rgba" when both are empty
  int part = 0;            // part number in the file
  std::string prefix;      // channel name prefix without its '.', empty for unprefixed channels
  bool luminance = false;  // Y (and maybe RY/BY) rather than R,G,B
  bool chroma = false;     // luminance with RY or BY
  bool alpha = false;
  std::string pixel_type;  // of the R (or Y) channel: "half", "float" or "uint"

  // The full channel name of `base` ("R", "A", "Y") in this layer.
  std::string channel(const std::string& base) const { return prefix.empty() ? base : prefix + "." + base; }
};

// Every usable layer of the file, the default (beauty) first, the others in
// file order, each name once (the first wins). Empty when none is usable.
std::vector<Layer> list_layers(const Imf::MultiPartInputFile& file);

}  // namespace vexmoor::sequence::exr
