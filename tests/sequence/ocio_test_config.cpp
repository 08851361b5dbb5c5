/*
 * Supplies OpenColorIO configs for tests: each writer puts a config.ocio into the folder it is
 * given and returns the path to it. Two configs are fixed texts, one with an ACES and Cineon setup
 * and file rules, the other with many kinds of display. The third is generated with as many colour
 * spaces as the caller asks for, named by a function that callers can use too. As the file name is
 * the same for all three, configs that are needed side by side must go into separate folders.
 */
#include "sequence/ocio_test_config.hpp"

#include <iterator>

#include <fmt/format.h>

#include "support/temp_env.hpp"

namespace vexmoor::sequence::test {
namespace {

// Cineon: Kodak's printing density over 10-bit codes (reference black 95,
// white 685, 0.002 density per code, negative gamma 0.6) as a log affine
// curve, lin = (10^((v - 685/1023) / 0.293255) - black) / (1 - black) for
// v = code / 1023, decoding to linear ACEScg (code 685 is 1.0, an 18 % grey
// card is code 468). The transform encodes linear to log, hence "inverse"
// towards the reference.
constexpr const char* TEST_OCIO_CONFIG = R"(ocio_profile_version: 2.1

environment: {}
search_path: ""
strictparsing: true
luma: [0.2126, 0.7152, 0.0722]
name: vexmoor-test-aces
description: A small ACES config for the colour management tests

roles:
  aces_interchange: ACES2065-1
  color_picking: Cineon
  color_timing: Cineon
  compositing_log: Cineon
  data: Raw
  default: ACES2065-1
  reference: ACES2065-1
  scene_linear: ACEScg

file_rules:
  - !<Rule> {name: DPX, colorspace: Cineon, pattern: "*", extension: dpx}
  - !<Rule> {name: ACEScg EXR, colorspace: ACEScg, pattern: "*_acescg*", extension: exr}
  - !<Rule> {name: Default, colorspace: default}

displays:
  Rec.1886 Rec.709 - Display:
    - !<View> {name: ACES 1.0 - SDR Video, view_transform: ACES 1.0 - SDR Video, display_colorspace: Rec.1886 Rec.709 - Display}
    - !<View> {name: Raw, colorspace: Raw}
  sRGB - Display:
    - !<View> {name: ACES 1.0 - SDR Video, view_transform: ACES 1.0 - SDR Video, display_colorspace: sRGB - Display}
    - !<View> {name: Raw, colorspace: Raw}

active_displays: []
active_views: []

view_transforms:
  - !<ViewTransform>
    name: ACES 1.0 - SDR Video
    description: The ACES 1.0 output transform for a 100 nit SDR video display
    from_scene_reference: !<BuiltinTransform> {style: ACES-OUTPUT - ACES2065-1_to_CIE-XYZ-D65 - SDR-VIDEO_1.0}

colorspaces:
  - !<ColorSpace>
    name: ACES2065-1
    family: ACES
    description: The Academy Color Encoding System interchange space, AP0 primaries, linear
    isdata: false
    encoding: scene-linear

  - !<ColorSpace>
    name: ACEScg
    aliases: [lin_ap1]
    family: ACES
    description: The ACES working space for rendering and compositing, AP1 primaries, linear
    isdata: false
    encoding: scene-linear
    to_scene_reference: !<BuiltinTransform> {style: ACEScg_to_ACES2065-1}

  - !<ColorSpace>
    name: Cineon
    family: Log
    description: Kodak Cineon printing density log encoding of ACEScg
    isdata: false
    encoding: log
    to_scene_reference: !<GroupTransform>
      children:
        - !<LogAffineTransform> {base: 10, log_side_slope: 0.293255, log_side_offset: 0.669599, lin_side_slope: 0.989208, lin_side_offset: 0.0107917, direction: inverse}
        - !<BuiltinTransform> {style: ACEScg_to_ACES2065-1}

  - !<ColorSpace>
    name: Raw
    family: Utility
    description: Data such as mattes and normals, never converted
    isdata: true
    encoding: data

display_colorspaces:
  - !<ColorSpace>
    name: sRGB - Display
    family: Display
    description: sRGB monitor, piecewise sRGB transfer
    isdata: false
    encoding: sdr-video
    from_display_reference: !<BuiltinTransform> {style: DISPLAY - CIE-XYZ-D65_to_sRGB}

  - !<ColorSpace>
    name: Rec.1886 Rec.709 - Display
    family: Display
    description: Rec.709 monitor, BT.1886 gamma 2.4
    isdata: false
    encoding: sdr-video
    from_display_reference: !<BuiltinTransform> {style: DISPLAY - CIE-XYZ-D65_to_REC.1886-REC.709}
)";

// The displays share one view ending on the display's own colour space.
// Display P3 has no built-in transform in OpenColorIO 2.1: XYZ to P3-D65,
// then the sRGB curve.
constexpr const char* DISPLAYS_OCIO_CONFIG = R"(ocio_profile_version: 2.1

environment: {}
search_path: ""
strictparsing: true
name: vexmoor-test-displays
description: Displays of every kind for the movie's colour tags

roles:
  aces_interchange: ACES2065-1
  default: ACES2065-1
  scene_linear: ACES2065-1
  data: Raw

file_rules:
  - !<Rule> {name: Default, colorspace: default}

shared_views:
  - !<View> {name: Video, view_transform: ACES 1.0 - SDR Video, display_colorspace: <USE_DISPLAY_NAME>}

displays:
  sRGB - Display:
    - !<Views> [Video]
    - !<View> {name: Raw, colorspace: Raw}
  Rec.1886 Rec.709 - Display:
    - !<Views> [Video]
  Display P3 - Display:
    - !<Views> [Video]
  Studio Monitor:
    - !<Views> [Video]
  Rec.2100-PQ - Display:
    - !<Views> [Video]
  Rec.2100-HLG - Display:
    - !<Views> [Video]
  P3-D65 - Display:
    - !<Views> [Video]
  Log Review:
    - !<View> {name: Log, colorspace: ACEScct}

active_displays: []
active_views: []

view_transforms:
  - !<ViewTransform>
    name: ACES 1.0 - SDR Video
    from_scene_reference: !<BuiltinTransform> {style: ACES-OUTPUT - ACES2065-1_to_CIE-XYZ-D65 - SDR-VIDEO_1.0}

colorspaces:
  - !<ColorSpace>
    name: ACES2065-1
    family: ACES
    encoding: scene-linear
  - !<ColorSpace>
    name: ACEScct
    family: ACES
    encoding: log
    to_scene_reference: !<BuiltinTransform> {style: ACEScct_to_ACES2065-1}
  - !<ColorSpace>
    name: Raw
    family: Utility
    isdata: true
    encoding: data

display_colorspaces:
  - !<ColorSpace>
    name: sRGB - Display
    family: Display
    encoding: sdr-video
    from_display_reference: !<BuiltinTransform> {style: DISPLAY - CIE-XYZ-D65_to_sRGB}
  - !<ColorSpace>
    name: Rec.1886 Rec.709 - Display
    family: Display
    encoding: sdr-video
    from_display_reference: !<BuiltinTransform> {style: DISPLAY - CIE-XYZ-D65_to_REC.1886-REC.709}
  - !<ColorSpace>
    name: Display P3 - Display
    family: Display
    description: Apple Display P3, P3-D65 primaries with the sRGB transfer
    encoding: sdr-video
    from_display_reference: !<GroupTransform>
      children:
        - !<MatrixTransform> {matrix: [2.4934969, -0.9313836, -0.4027108, 0, -0.8294890, 1.7626641, 0.0236247, 0, 0.0358458, -0.0761724, 0.9568845, 0, 0, 0, 0, 1]}
        - !<ExponentWithLinearTransform> {gamma: 2.4, offset: 0.055, direction: inverse}
  - !<ColorSpace>
    name: Studio Monitor
    family: Display
    encoding: sdr-video
    from_display_reference: !<BuiltinTransform> {style: DISPLAY - CIE-XYZ-D65_to_sRGB}
  - !<ColorSpace>
    name: Rec.2100-PQ - Display
    family: Display
    encoding: hdr-video
    from_display_reference: !<BuiltinTransform> {style: DISPLAY - CIE-XYZ-D65_to_REC.2100-PQ}
  - !<ColorSpace>
    name: Rec.2100-HLG - Display
    family: Display
    encoding: hdr-video
    from_display_reference: !<BuiltinTransform> {style: DISPLAY - CIE-XYZ-D65_to_REC.2100-HLG-1000nit}
  - !<ColorSpace>
    name: P3-D65 - Display
    family: Display
    description: Gamma 2.6 cinema projector, P3-D65 primaries
    encoding: sdr-video
    from_display_reference: !<BuiltinTransform> {style: DISPLAY - CIE-XYZ-D65_to_G2.6-P3-D65}
)";

}  // namespace

// Writes the config whose file rules pick a colour space from the file name. OpenColorIO tries the
// rules from top to bottom, so the order matters and Default has to stay last. For example,
// plate.1001.dpx gets Cineon, beauty_acescg.1001.exr gets ACEScg, and beauty.1001.exr matches
// neither rule and ends at the default role, which is ACES2065-1.
std::filesystem::path write_test_ocio_config(const std::filesystem::path& folder) {
  const std::filesystem::path path = folder / "config.ocio";
  // The config is a raw string literal, so its line breaks and indentation, on which YAML depends,
  // are kept as they stand in the source.
  vexmoor::testing::write_file(path, TEST_OCIO_CONFIG);
  return path;
}

// Writes the config with the many displays. OpenColorIO replaces <USE_DISPLAY_NAME> in the shared
// view with the name of the display, so a display that lists Video needs a display colour space of
// exactly the same name. Studio Monitor, for instance, ends on the Studio Monitor space, which has
// the same transform as sRGB - Display under a name that says nothing of sRGB. Log Review stays
// outside this scheme: its one view ends on ACEScct, an ordinary colour space and not a display
// one.
std::filesystem::path write_displays_ocio_config(const std::filesystem::path& folder) {
  const std::filesystem::path path = folder / "config.ocio";
  vexmoor::testing::write_file(path, DISPLAYS_OCIO_CONFIG);
  return path;
}

// Pads the number to four digits, so 7 gives "Space 0007", and names sort in numeric order up to
// 9999. A larger index simply grows longer. The generated config takes its names from here, so a
// caller can ask for a space by index without repeating the format.
std::string large_space_name(int index) {
  return fmt::format("Space {:04}", index);
}

// Generates a config with count colour spaces, numbered from 0. The count must be at least 1,
// because both roles and the only view refer to space 0, which the loop would otherwise never
// define.
std::filesystem::path write_large_ocio_config(const std::filesystem::path& folder, int count) {
  fmt::memory_buffer text;
  // The inserter holds a pointer to the buffer and appends through it, so the same one serves
  // every call below and the iterators they return can be ignored.
  auto out = std::back_inserter(text);
  // The index in {0} lets one argument fill both roles, which therefore name the same space.
  fmt::format_to(out, "ocio_profile_version: 2.1\n\nroles:\n  default: {0}\n  scene_linear: {0}\n\n",
                 large_space_name(0));
  // Doubled braces come out as single ones. This call needs them even without arguments, as fmt
  // still parses the text.
  fmt::format_to(out, "file_rules:\n  - !<Rule> {{name: Default, colorspace: default}}\n\n");
  fmt::format_to(out, "displays:\n  Monitor:\n    - !<View> {{name: Raw, colorspace: {}}}\n\n",
                 large_space_name(0));
  fmt::format_to(out, "active_displays: []\nactive_views: []\n\ncolorspaces:\n");
  for (int i = 0; i < count; ++i) {
    // The remainder spreads the spaces over at most seven families, 0 to 6: space 9 lands in
    // Family 2, beside space 2. With fewer than seven spaces, each has a family to itself.
    fmt::format_to(
        out, "  - !<ColorSpace>\n    name: {}\n    family: Family {}\n    description: Space number {}\n",
        large_space_name(i), i % 7, i);
    // Space 0 gets no transform and so equals the reference space. Each other space adds its own
    // offset to red, green and blue, 0.0001 for space 1 and 0.025 for space 250, so no two spaces
    // convert alike. The fourth value, for alpha, stays 0.
    if (i > 0)
      fmt::format_to(out, "    to_reference: !<MatrixTransform> {{offset: [{0}, {0}, {0}, 0]}}\n", i * 1e-4);
  }
  // The text is complete by now and goes out in a single write, so the file is not touched while
  // the config is being built.
  const std::filesystem::path path = folder / "config.ocio";
  vexmoor::testing::write_file(path, fmt::to_string(text));
  return path;
}

}  // namespace vexmoor::sequence::test
