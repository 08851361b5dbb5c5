// Colour management through a small ACES config written by the test: what
// the config offers, how a job's colour space, display and view resolve
// (file rules, roles, aliases, exact failures), the baked LUT checked pixel
// by pixel through the system's FFmpeg against the config's own processor,
// the reuse of bakes until the config file or a LUT it reads changes.
#include "sequence/color_management.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <stdexcept>

#include <fmt/format.h>

#include "common/errors.hpp"
#include "sequence/ocio_test_config.hpp"
#include "support/checks.hpp"
#include "support/temp_env.hpp"
#include "transcoder/transcoder_test_support.hpp"

#if VEXMOOR_WITH_OCIO
#include <OpenColorIO/OpenColorIO.h>
#endif

namespace vexmoor::sequence {
namespace {

namespace fs = std::filesystem;

#if VEXMOOR_WITH_OCIO

namespace OCIO = OCIO_NAMESPACE;

// These names have to match the ones write_test_ocio_config writes, letter for letter, because
// they are used both as lookups and inside expected error texts.
const std::string OCIO_REC709 = "Rec.1886 Rec.709 - Display";
const std::string OCIO_SRGB = "sRGB - Display";
const std::string OCIO_ACES_VIEW = "ACES 1.0 - SDR Video";
// Listed in the config's own order, which is also the order the "valid:" list of an error message
// is expected to keep.
const std::string OCIO_ALL_SPACES =
    "ACES2065-1, ACEScg, Cineon, Raw, sRGB - Display, Rec.1886 Rec.709 - Display";
// Half a code value of an 8-bit display signal.
constexpr double OCIO_TOLERANCE = 0.5 / 255;

// Swaps the display colour spaces of the two displays' ACES views: the
// file keeps its size, the Rec.709 display's ACES view then ends on sRGB.
void ocio_swap_display_views(const fs::path& config) {
  std::string text = vexmoor::testing::read_file(config);
  // The closing brace is part of the search text, so it matches a name only at the end of its
  // entry.
  const std::string rec709 = "display_colorspace: " + OCIO_REC709 + "}";
  const std::string srgb = "display_colorspace: " + OCIO_SRGB + "}";
  const std::size_t first = text.find(rec709);
  const std::size_t second = text.find(srgb);
  // ASSERT leaves this helper only, not its caller. The order check matters too: the replacements
  // below rely on the Rec.709 entry coming first.
  ASSERT_TRUE(first != std::string::npos && second != std::string::npos && first < second);
  // The later entry is replaced first. The names differ in length (26 and 14 characters), so
  // changing the earlier one first would shift the text and make `second` point to the wrong
  // place. Together the two changes cancel out in size.
  text.replace(second, srgb.size(), rec709);
  text.replace(first, rec709.size(), srgb);
  vexmoor::testing::write_file(config, text);
}

// What the config itself gives for one colour: the processor a bake stands for.
std::array<float, 3> ocio_expected_rgb(const ColorChoice& choice, std::array<float, 3> rgb) {
  // The config is loaded directly through OpenColorIO, without the service's baking code, so the
  // expected value does not depend on the code under test.
  const OCIO::ConstConfigRcPtr config = OCIO::Config::CreateFromFile(choice.config_path.c_str());
  config
      ->getProcessor(choice.input_color_space.c_str(), choice.display.c_str(), choice.view.c_str(),
                     OCIO::TRANSFORM_DIR_FORWARD)
      ->getDefaultCPUProcessor()
      ->applyRGB(rgb.data());
  // `rgb` was passed by value and converted in place, so the caller's patch stays as it was.
  return rgb;
}

// One flat 16x16 frame of `pix_fmt` holding the geq values, through the LUT
// with the system's FFmpeg, read back as float RGB.
std::array<float, 3> ocio_rendered_rgb(const fs::path& lut, const std::string& pix_fmt,
                                       const std::array<std::string, 3>& values) {
  // The first format sets the precision in which the values reach the LUT; the last keeps the
  // result in float, so no 8-bit rounding gets into the comparison.
  const std::string filter = fmt::format("format={},geq=r={}:g={}:b={},lut3d=file='{}',format=gbrpf32le",
                                         pix_fmt, values[0], values[1], values[2], lut.string());
  const std::string command = fmt::format(
      "{} -v error -f lavfi -i color=black:size=16x16 -frames:v 1 -vf \"{}\" "
      "-f rawvideo -pix_fmt gbrpf32le -",
      transcoder::test::SYSTEM_FFMPEG, filter);
  constexpr std::size_t plane = 16 * 16;
  std::vector<float> planes(3 * plane);
  // popen runs the command through a shell, which is why the filter stands in double quotes and
  // the LUT path in single quotes inside it.
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) throw std::runtime_error("cannot start " + command);
  const std::size_t read = std::fread(planes.data(), sizeof(float), planes.size(), pipe);
  // pclose comes first in the condition, so the pipe is closed whether or not the read was
  // complete. A short read would leave zeros in `planes` that look like black, hence the exact
  // count of 3 * 256 = 768 floats.
  if (pclose(pipe) != 0 || read != planes.size()) throw std::runtime_error("FFmpeg failed: " + command);
  // Planes in gbrp order: green, blue, red. Every pixel of the frame is the same.
  const std::size_t pixel = 8 * 16 + 8;
  // The chosen pixel is 8 * 16 + 8 = 136, near the middle. Green is then at 136, blue at 256 + 136
  // = 392 and red at 512 + 136 = 648; they are returned in red, green, blue order to match
  // ocio_expected_rgb.
  return {planes[2 * plane + pixel], planes[pixel], planes[plane + pixel]};
}

// Gives each test two configs in a temporary folder: one as written and one with the ACES views of
// the two displays exchanged. Tests may edit either file freely, because the next test gets new
// copies.
class ColorManagementTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running, so tests can use both configs without
    // asking again.
    if (!color_management_available()) GTEST_SKIP() << "no OpenColorIO in this build";
    config_ = test::write_test_ocio_config(dir_.path() / "studio");
    swapped_config_ = test::write_test_ocio_config(dir_.path() / "swapped");
    // If the helper's ASSERT fails here, GoogleTest records a fatal failure during SetUp and does
    // not start the test body.
    ocio_swap_display_views(swapped_config_);
  }
  // Creates the folder on first use; further calls with the same name give the same path, so it
  // can be called again when checking a result.
  fs::path folder(const std::string& name) const {
    fs::create_directories(dir_.path() / name);
    return dir_.path() / name;
  }
  // Always the Rec.709 display with its ACES view, hence the fixed "bt709". `scene_linear` decides
  // whether the bake uses the log2 shaper.
  ColorChoice choice(const std::string& input, bool scene_linear) const {
    return {config_.string(), input, OCIO_REC709, OCIO_ACES_VIEW, scene_linear, "bt709"};
  }

  vexmoor::testing::TempDir dir_;
  fs::path config_;
  fs::path swapped_config_;
};

TEST_F(ColorManagementTest, DescribesSpacesDisplaysAndDefaultsInTheConfigsOrder) {
  const ColorConfigSummary summary = describe_color_config(config_.string());
  EXPECT_EQ(summary.path, config_.string());
  // Flattened to pairs so that a single comparison covers names, families and order, and a failure
  // prints both lists.
  std::vector<std::pair<std::string, std::string>> spaces;
  for (const ColorSpaceEntry& space : summary.color_spaces) spaces.emplace_back(space.name, space.family);
  const std::vector<std::pair<std::string, std::string>> expected_spaces{
      {"ACES2065-1", "ACES"}, {"ACEScg", "ACES"},     {"Cineon", "Log"},
      {"Raw", "Utility"},     {OCIO_SRGB, "Display"}, {OCIO_REC709, "Display"}};
  EXPECT_EQ(spaces, expected_spaces);
  // Fatal, because the next check reads element 0.
  ASSERT_FALSE(summary.color_spaces.empty());
  EXPECT_EQ(summary.color_spaces[0].description,
            "The Academy Color Encoding System interchange space, AP0 primaries, linear");

  std::vector<std::pair<std::string, std::vector<std::string>>> displays;
  for (const DisplayEntry& display : summary.displays) displays.emplace_back(display.name, display.views);
  const std::vector<std::pair<std::string, std::vector<std::string>>> expected_displays{
      {OCIO_REC709, {OCIO_ACES_VIEW, "Raw"}}, {OCIO_SRGB, {OCIO_ACES_VIEW, "Raw"}}};
  EXPECT_EQ(displays, expected_displays);
  EXPECT_EQ(summary.default_display, OCIO_REC709);
  EXPECT_EQ(summary.default_view, OCIO_ACES_VIEW);
}

TEST_F(ColorManagementTest, UnusableConfigsFailWithTheLibrarysMessage) {
  const fs::path missing = dir_.path() / "missing.ocio";
  const fs::path garbage = dir_.path() / "garbage.ocio";
  vexmoor::testing::write_file(garbage, "ocio_profile_version: 2.1\ncolorspaces: [{name: : ]]\n\t}{");
  const fs::path invalid = dir_.path() / "invalid.ocio";  // reads, but a role names no colour space
  std::string text = vexmoor::testing::read_file(config_);
  // 20 is the length of "scene_linear: ACEScg". The config has no space called ACEScc, so the file
  // still parses and fails only when it is validated.
  text.replace(text.find("scene_linear: ACEScg"), 20, "scene_linear: ACEScc");
  vexmoor::testing::write_file(invalid, text);

  for (const fs::path& path : {missing, garbage, invalid}) {
    SCOPED_TRACE(path.filename().string());
    // The library's own message for this file, taken by calling it directly. The first two files
    // already fail to load, while the third gets as far as validate().
    std::string library;
    try {
      OCIO::Config::CreateFromFile(path.c_str())->validate();
    } catch (const OCIO::Exception& e) {
      library = e.what();
    }
    // An empty string is found in any text, so without this check the comparison with the
    // service's message could pass without proving anything.
    ASSERT_FALSE(library.empty());
    ColorChoice bake_choice = choice("ACEScg", true);
    bake_choice.config_path = path.string();
    // The three entry points that take a config path each have to report the failure themselves;
    // none may depend on another having been called first.
    const std::function<void()> calls[] = {
        [&] { describe_color_config(path.string()); },
        [&] { resolve_color_choice(path.string(), "x.dpx", false, true, {}); },
        [&] { bake_display_lut(bake_choice, folder("lut")); },
    };
    for (const auto& call : calls) {
      try {
        call();
        ADD_FAILURE() << "no failure";
      } catch (const RuntimeFailure& e) {
        // The message must contain both the library's reason and the path, so that a user can tell
        // which config is broken and why. Extra text around them is allowed.
        EXPECT_NE(std::string(e.what()).find(library), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find(path.string()), std::string::npos) << e.what();
      }
    }
  }
}

// One row of the resolve table. The defaults describe the plainest job: a frame that no specific
// file rule matches, nothing requested, and the Rec.709 display with its ACES view. A row
// therefore names only what differs.
struct ColorResolveCase {
  std::string label = {};
  std::string frame = "/shots/plain.0001.png";
  bool linear = false;
  bool log = false;
  // The request.
  std::optional<std::string> want_space = {};
  std::optional<std::string> want_display = {};
  std::optional<std::string> want_view = {};
  // Selects the config for the row, since one config cannot show both outcomes for the same
  // display name.
  bool swapped_views = false;  // the config whose Rec.709 ACES view ends on sRGB
  // The expected choice, or the exact ColorNameFailure text and its key.
  std::string input = {};
  std::string display = OCIO_REC709;
  std::string view = OCIO_ACES_VIEW;
  std::string trc = "bt709";
  // When this is not empty, the row expects a failure, and the fields of the expected choice are
  // not looked at.
  std::string error = {};
  std::string key = {};
};

TEST_F(ColorManagementTest, ResolvesDefaultsAndNamesOrSaysWhatIsValid) {
  // The rows fix an order of precedence for the input space: a requested name wins over a file
  // rule, a specific file rule over the linear and log roles, and those over the default role.
  // Aliases and role names resolve to the real space name. For the transfer, the view's colour
  // space counts before the display's name: the swapped Rec.709 display gives iec61966-2-1. With
  // the Raw view, the display decides.
  const ColorResolveCase cases[] = {
      {.label = "dpx by file rule", .frame = "/shots/x.dpx", .input = "Cineon"},
      {.label = "DPX in capitals by file rule", .frame = "/plates/A001.0001.DPX", .input = "Cineon"},
      {.label = "acescg exr by file rule", .frame = "/shots/shot_acescg.0001.exr", .input = "ACEScg"},
      // Only the Default rule matches: the role decides, not the Default rule's space.
      {.label = "linear exr by scene_linear role",
       .frame = "/shots/plain.0001.exr",
       .linear = true,
       .input = "ACEScg"},
      {.label = "log frames by compositing_log role",
       .frame = "/shots/scan.0001.cin",
       .log = true,
       .input = "Cineon"},
      {.label = "other frames by default role", .input = "ACES2065-1"},
      {.label = "empty names are defaults",
       .want_space = "",
       .want_display = "",
       .want_view = "",
       .input = "ACES2065-1"},
      {.label = "named space over file rule",
       .frame = "/shots/x.dpx",
       .want_space = "ACES2065-1",
       .input = "ACES2065-1"},
      {.label = "alias", .want_space = "lin_ap1", .input = "ACEScg"},
      {.label = "role name", .want_space = "compositing_log", .input = "Cineon"},
      {.label = "sRGB display",
       .want_display = OCIO_SRGB,
       .input = "ACES2065-1",
       .display = OCIO_SRGB,
       .trc = "iec61966-2-1"},
      {.label = "raw view on sRGB",
       .want_display = OCIO_SRGB,
       .want_view = "Raw",
       .input = "ACES2065-1",
       .display = OCIO_SRGB,
       .view = "Raw",
       .trc = "iec61966-2-1"},
      {.label = "raw view on Rec.709", .want_view = "Raw", .input = "ACES2065-1", .view = "Raw"},
      {.label = "Rec.709 display whose view ends on sRGB",
       .swapped_views = true,
       .input = "ACES2065-1",
       .trc = "iec61966-2-1"},
      {.label = "unknown space",
       .want_space = "Linear sRGB",
       .error = "Unknown inputColorSpace 'Linear sRGB' (valid: " + OCIO_ALL_SPACES + ")",
       .key = "inputColorSpace"},
      {.label = "unknown display",
       .want_display = "P3-D65 - Display",
       .error = "Unknown display 'P3-D65 - Display' (valid: " + OCIO_REC709 + ", " + OCIO_SRGB + ")",
       .key = "display"},
      {.label = "unknown view of the default display",
       .want_view = "Film",
       .error = "Unknown view 'Film' for display '" + OCIO_REC709 + "' (valid: " + OCIO_ACES_VIEW + ", Raw)",
       .key = "view"},
      {.label = "view of another display",
       .want_display = OCIO_SRGB,
       .want_view = OCIO_REC709,
       .error = "Unknown view '" + OCIO_REC709 + "' for display '" + OCIO_SRGB +
                "' (valid: " + OCIO_ACES_VIEW + ", Raw)",
       .key = "view"},
  };
  for (const ColorResolveCase& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string config = (c.swapped_views ? swapped_config_ : config_).string();
    const ColorRequest request{c.want_space, c.want_display, c.want_view};
    if (!c.error.empty()) {
      try {
        resolve_color_choice(config, c.frame, c.linear, c.log, request);
        // Reached only if nothing was thrown. ADD_FAILURE does not end the test, so the remaining
        // rows still run.
        ADD_FAILURE() << "resolved, expected: " << c.error;
      } catch (const ColorNameFailure& e) {
        // Compared in full, because the list of valid names is part of what the user is told.
        EXPECT_EQ(std::string(e.what()), c.error);
        EXPECT_EQ(e.key, c.key);
      }
      // A failing request yields no choice to compare.
      continue;
    }
    const ColorChoice got = resolve_color_choice(config, c.frame, c.linear, c.log, request);
    EXPECT_EQ(got.config_path, config);
    EXPECT_EQ(got.input_color_space, c.input);
    EXPECT_EQ(got.display, c.display);
    EXPECT_EQ(got.view, c.view);
    // The flag goes through from the caller as given, so it describes the frames rather than the
    // space that was found.
    EXPECT_EQ(got.scene_linear, c.linear);
    EXPECT_EQ(got.color_trc, c.trc);
  }
}

// Scene-linear ACEScg, black to well over diffuse white, through the log2
// shaper and the cube, rendered on float frames.
TEST_F(ColorManagementTest, SceneLinearBakeMatchesTheConfigsProcessorThroughFFmpeg) {
  const ColorChoice acescg = choice("ACEScg", true);
  const fs::path lut = bake_display_lut(acescg, folder("lut"));
  // Pins the file name inside the given folder.
  EXPECT_EQ(lut, folder("lut") / "display.csp");
  // Equal channels test the tone curve from dark to four times diffuse white. The last patch has
  // three very different channels, so a swapped channel or a mistake in the colour matrix would
  // show up.
  const std::array<float, 3> patches[] = {
      {0.01f, 0.01f, 0.01f}, {0.18f, 0.18f, 0.18f}, {1.0f, 1.0f, 1.0f},
      {4.0f, 4.0f, 4.0f},    {4.0f, 0.05f, 0.01f},
  };
  double max_error = 0;
  for (const auto& patch : patches) {
    SCOPED_TRACE(fmt::format("ACEScg {} {} {}", patch[0], patch[1], patch[2]));
    const auto expected = ocio_expected_rgb(acescg, patch);
    // Nine significant digits are enough to restore any 32-bit float, so FFmpeg starts from the
    // same value as the processor does.
    const auto rendered = ocio_rendered_rgb(
        lut, "gbrpf32le",
        {fmt::format("{:.9g}", patch[0]), fmt::format("{:.9g}", patch[1]), fmt::format("{:.9g}", patch[2])});
    for (int c = 0; c < 3; ++c) {
      // The tolerance is 0.5 / 255, about 0.00196, on a signal that runs from 0 to 1.
      EXPECT_NEAR(rendered[c], expected[c], OCIO_TOLERANCE) << "channel " << c;
      max_error = std::max(max_error, std::abs(double(rendered[c]) - expected[c]));
    }
  }
  // Multiplied by 255, so the recorded figure reads in 8-bit code values; a passing run stays at
  // or below 0.5.
  RecordProperty("max_error_in_8bit_codes", fmt::format("{:.3f}", max_error * 255));
}

// Cineon codes on 16-bit frames through a bake without the shaper.
TEST_F(ColorManagementTest, LogBakeMatchesTheConfigsProcessorThroughFFmpeg) {
  const ColorChoice cineon = choice("Cineon", false);
  const fs::path lut = bake_display_lut(cineon, folder("lut"));
  const std::array<int, 3> codes[] = {
      {95, 95, 95}, {445, 445, 445}, {685, 685, 685}, {940, 940, 940}, {685, 445, 95}};
  double max_error = 0;
  for (const auto& code : codes) {
    SCOPED_TRACE(fmt::format("Cineon codes {} {} {}", code[0], code[1], code[2]));
    std::array<float, 3> input{};
    std::array<std::string, 3> values;
    for (int c = 0; c < 3; ++c) {
      // Scales a 10-bit code to the full 16-bit range: 445 / 1023 * 65535 is about 28507.4 and is
      // stored as 28507.
      const long sample = std::lround(code[c] / 1023.0 * 65535);
      // The processor gets the rounded sample and not the ideal code / 1023, so rounding to 16
      // bits is not counted as an error of the LUT.
      input[c] = static_cast<float>(sample / 65535.0);
      values[c] = std::to_string(sample);
    }
    const auto expected = ocio_expected_rgb(cineon, input);
    const auto rendered = ocio_rendered_rgb(lut, "gbrp16le", values);
    for (int c = 0; c < 3; ++c) {
      EXPECT_NEAR(rendered[c], expected[c], OCIO_TOLERANCE) << "channel " << c;
      max_error = std::max(max_error, std::abs(double(rendered[c]) - expected[c]));
    }
  }
  RecordProperty("max_error_in_8bit_codes", fmt::format("{:.3f}", max_error * 255));
}

TEST_F(ColorManagementTest, BakesAreReusedUntilTheConfigFileChanges) {
  const ColorChoice acescg = choice("ACEScg", true);
  // Installed before the first bake, since the counts below cover everything logged from here on.
  transcoder::test::LogCapture log;
  // The LUT's contents are kept rather than its path. Each bake goes to a different folder, so
  // this also shows that reuse does not depend on where the result is written.
  const std::string first = vexmoor::testing::read_file(bake_display_lut(acescg, folder("first")));
  const std::string again = vexmoor::testing::read_file(bake_display_lut(acescg, folder("again")));
  // Compared as booleans: a failure would print megabytes of LUT.
  EXPECT_TRUE(again == first) << "the second bake differs";
  EXPECT_EQ(vexmoor::testing::count(log.text(), " baked in "), 1u);
  EXPECT_EQ(vexmoor::testing::count(log.text(), " reused in "), 1u);

  // Same size, later modification time, other colours.
  const auto modified = fs::last_write_time(config_);
  ocio_swap_display_views(config_);
  // The swap leaves the size unchanged, and a quick rewrite could get the same time stamp on a
  // coarse file system. Moving the time by two seconds makes the change visible for certain.
  fs::last_write_time(config_, modified + std::chrono::seconds(2));
  const std::string changed = vexmoor::testing::read_file(bake_display_lut(acescg, folder("changed")));
  ColorChoice elsewhere = acescg;
  // This file received the same swap in SetUp, so its bake is an independent reference for what
  // the edited config should give.
  elsewhere.config_path = swapped_config_.string();
  EXPECT_TRUE(changed != first) << "the old bake was reused";
  EXPECT_TRUE(changed == vexmoor::testing::read_file(bake_display_lut(elsewhere, folder("elsewhere"))))
      << "not the bake of the changed file";
  // The three are the first bake, the one after the edit, and the one for the other path.
  EXPECT_EQ(vexmoor::testing::count(log.text(), " baked in "), 3u);
}

// A config whose "Graded" space reads a 1D LUT from its search path.
constexpr const char* OCIO_LUT_CONFIG = R"(ocio_profile_version: 2.1
search_path: luts
roles:
  default: Plain
  scene_linear: Plain
file_rules:
  - !<Rule> {name: Default, colorspace: default}
displays:
  sRGB - Display:
    - !<View> {name: Plain, colorspace: Plain}
active_displays: []
active_views: []
colorspaces:
  - !<ColorSpace>
    name: Plain
    encoding: sdr-video
  - !<ColorSpace>
    name: Graded
    encoding: sdr-video
    to_reference: !<FileTransform> {src: grade.spi1d, interpolation: linear}
)";

// A two-point 1D LUT: black to `low`, white to `high`, linear between.
void ocio_write_grade(const fs::path& lut, double low, double high) {
  // Four decimals keep the file the same size for any pair of values from 0 to 1, which the test
  // below relies on. The doubled braces come out as single ones in the file.
  vexmoor::testing::write_file(
      lut,
      fmt::format("Version 1\nFrom 0.0 1.0\nLength 2\nComponents 1\n{{\n{:.4f}\n{:.4f}\n}}\n", low, high));
}

TEST_F(ColorManagementTest, EditedLutsReachLaterBakesAndProcessors) {
  const fs::path config = dir_.path() / "graded" / "config.ocio";
  vexmoor::testing::write_file(config, OCIO_LUT_CONFIG);
  // The config's search path "luts" is relative to the config's own folder, so the grade has to be
  // placed here to be found.
  const fs::path lut = dir_.path() / "graded" / "luts" / "grade.spi1d";
  ocio_write_grade(lut, 0.2, 0.8);
  const ColorChoice graded{config.string(), "Graded", "sRGB - Display", "Plain", false, "iec61966-2-1"};
  constexpr float input = 0.25f;
  // Checks both ways of applying the colours, the baked LUT through FFmpeg and the in-process
  // processor, against the straight line of the grade. An input of 0.25 gives 0.2 + 0.6 * 0.25 =
  // 0.35 for the first grade and 0.9 - 0.8 * 0.25 = 0.7 for the second, far more than either
  // tolerance apart.
  const auto check = [&](double low, double high) {
    const double expected = low + (high - low) * input;
    // Both rounds bake into the same folder, so a stale file left there would be noticed too.
    const auto rendered =
        ocio_rendered_rgb(bake_display_lut(graded, folder("lut")), "gbrpf32le", {"0.25", "0.25", "0.25"});
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(rendered[c], expected, OCIO_TOLERANCE) << "baked, channel " << c;
    std::array<float, 4> pixel{input, input, input, 1.0f};
    // One RGBA pixel, converted in place. Alpha is there because the call works on four channels;
    // it is not checked.
    make_display_processor(graded)->apply_rgba(pixel.data(), 1);
    // Tighter than for the bake, because no LUT file, interpolation of a cube or FFmpeg stands in
    // between.
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(pixel[c], expected, 1e-4) << "processed, channel " << c;
  };
  check(0.2, 0.8);

  // Same size, later modification time; the config file is not touched.
  const auto modified = fs::last_write_time(lut);
  // The slope is reversed, so a result from the old grade cannot pass for the new one.
  ocio_write_grade(lut, 0.9, 0.1);
  fs::last_write_time(lut, modified + std::chrono::seconds(2));
  check(0.9, 0.1);
}

#else

// Compiled in place of the tests above when the build has no OpenColorIO.
TEST(ColorManagementFallbackTest, EveryCallNeedingAConfigSaysThereIsNoColourManagement) {
  EXPECT_FALSE(color_management_available());
  // The test writes no config, so the expected message must come from the missing support and not
  // from an attempt to read a file.
  const std::function<void()> calls[] = {
      [] { describe_color_config("config.ocio"); },
      [] { resolve_color_choice("config.ocio", "x.dpx", false, true, {}); },
      [] { bake_display_lut({}, fs::temp_directory_path()); },
  };
  for (const auto& call : calls) vexmoor::testing::expect_failure<RuntimeFailure>(call, NO_COLOR_MANAGEMENT);
}

#endif

}  // namespace
}  // namespace vexmoor::sequence
