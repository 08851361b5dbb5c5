#pragma once
// A small OpenColorIO 2.1 config written at test time: ACES2065-1 as the
// scene reference and CIE-XYZ-D65 as the display reference (built-in
// transforms only, no LUT files), ACEScg, a Cineon log space and Raw data,
// two displays with an ACES view and a Raw view, roles and file rules.
#include <filesystem>

namespace vexmoor::sequence::test {

// Colour spaces in the config's order:
//   ACES2065-1 (family ACES), ACEScg (ACES, alias "lin_ap1"), Cineon (Log),
//   Raw (Utility, data), sRGB - Display (Display), Rec.1886 Rec.709 - Display (Display).
// Displays: "Rec.1886 Rec.709 - Display" (the default) and "sRGB - Display",
//   each with the views "ACES 1.0 - SDR Video" (the default) and "Raw".
// Roles: scene_linear ACEScg, compositing_log Cineon, default ACES2065-1.
// File rules: *.dpx -> Cineon, *_acescg*.exr -> ACEScg, else the default role.
// Writes "config.ocio" into `folder` (created) and gives its path.
std::filesystem::path write_test_ocio_config(const std::filesystem::path& folder);

}  // namespace vexmoor::sequence::test
