#include "sequence/ocio_test_config.hpp"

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

}  // namespace

std::filesystem::path write_test_ocio_config(const std::filesystem::path& folder) {
  const std::filesystem::path path = folder / "config.ocio";
  vexmoor::testing::write_file(path, TEST_OCIO_CONFIG);
  return path;
}

}  // namespace vexmoor::sequence::test
