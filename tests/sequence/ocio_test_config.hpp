#pragma once
// A small OpenColorIO 2.1 config written at test time: ACES2065-1 as the
// scene reference and CIE-XYZ-D65 as the display reference (built-in
// transforms only, no LUT files), ACEScg, a Cineon log space and Raw data,
// two displays with an ACES view and a Raw view, roles and file rules.
#include <filesystem>
#include <string>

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

// A config of displays, each with the view "Video" (the ACES SDR output
// ending on the display's own colour space): "sRGB - Display" (also "Raw",
// a data view), "Rec.1886 Rec.709 - Display", "Display P3 - Display",
// "Studio Monitor" (an sRGB built-in, nothing in its names), "Rec.2100-PQ -
// Display", "Rec.2100-HLG - Display", "P3-D65 - Display" (gamma 2.6), and
// "Log Review" with the view "Log" ending on ACEScct. Scene spaces:
// ACES2065-1 (the default), ACEScct, Raw. Writes "config.ocio" into
// `folder` (created).
std::filesystem::path write_displays_ocio_config(const std::filesystem::path& folder);

// A config of `count` colour spaces named large_space_name(i), family
// "Family <i % 7>", description "Space number <i>", in that order, and one
// display "Monitor" with the view "Raw". Writes "config.ocio" into `folder`.
std::filesystem::path write_large_ocio_config(const std::filesystem::path& folder, int count);
std::string large_space_name(int index);  // "Space 0042"

}  // namespace vexmoor::sequence::test
