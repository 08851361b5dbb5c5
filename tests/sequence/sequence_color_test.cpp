// Frames through a studio colour config, made into real movies and read
// back: each flat patch must land where the same config's own processor
// puts it (evaluated here, then encoded with the published Rec. 709 YCbCr
// formulas); broken configs and unknown names fail with their texts.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>

#include <OpenColorIO/OpenColorIO.h>
#include <fmt/format.h>

#include "common/errors.hpp"
#include "sequence/color_management.hpp"
#include "sequence/detection.hpp"
#include "sequence/ocio_test_config.hpp"
#include "sequence/sequence_frames.hpp"
#include "sequence/sequence_transcode.hpp"
#include "support/temp_env.hpp"
#include "transcoder/transcoder_test_support.hpp"

namespace vexmoor::sequence {
namespace {

namespace fs = std::filesystem;
namespace OCIO = OCIO_NAMESPACE;
using transcoder::test::run_on_loop;
using transcoder::test::SYSTEM_FFMPEG;
using transcoder::test::SYSTEM_FFPROBE;

// These have to match the names in the written config exactly, because expected() looks them up
// there.
constexpr const char* REC709_DISPLAY = "Rec.1886 Rec.709 - Display";
constexpr const char* SRGB_DISPLAY = "sRGB - Display";
constexpr const char* ACES_VIEW = "ACES 1.0 - SDR Video";

using Rgb = std::array<float, 3>;

// Limited-range 8-bit Y'CbCr of display R'G'B' (ITU-R BT.709 matrix).
test::MeanYuv rec709_codes(const Rgb& display) {
  // White gives y = 1 and code 16 + 219 = 235, black gives 16, and any grey has both chroma values
  // at 128.
  const double y = 0.2126 * display[0] + 0.7152 * display[1] + 0.0722 * display[2];
  // The divisors are 2 * (1 - 0.0722) and 2 * (1 - 0.2126), which bring each colour difference to
  // the range -0.5 to 0.5. Pure red has y = 0.2126, so its last value is 128 + 224 * 0.7874 /
  // 1.5748 = 240, the top of the range.
  return {16.0 + 219.0 * y, 128.0 + 224.0 * (display[2] - y) / 1.8556,
          128.0 + 224.0 * (display[0] - y) / 1.5748};
}

// Each test makes flat frames with patch(), transcodes them with settings from managed(), and
// compares the movie with expected(), which asks OpenColorIO directly. All of them share the one
// config file at config_.
class SequenceColorTest : public transcoder::test::ToolSettingsTest {
 protected:
  SequenceColorTest() {
    use_tools(SYSTEM_FFMPEG, SYSTEM_FFPROBE);
    fs::create_directories(scratch() / "tmp");
    // Sends temporary folders to a place of this test's own, so working_folders_left() sees
    // nothing from other processes. The folder is created first because listing a missing one
    // throws.
    env_.set("TMPDIR", (scratch() / "tmp").string());
    config_ = write_config_copy();
  }
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running, so no test needs a check of its own.
    if (!color_management_available()) GTEST_SKIP() << NO_COLOR_MANAGEMENT;
  }

  fs::path write_config_copy() {
    const fs::path folder = scratch() / "ocio";
    fs::create_directories(folder);
    return test::write_test_ocio_config(folder);
  }

  // Two flat frames of one colour, in a folder of their own, detected and probed.
  SequenceInfo patch(const std::string& pattern, const std::string& pix_fmt, const Rgb& value) {
    // The counter gives patch0, patch1 and so on. Cases reuse the same file names, so sharing a
    // folder would mix their frames.
    const fs::path folder = scratch() / fmt::format("patch{}", next_++);
    test::FrameSpec spec;
    spec.pattern = pattern;
    spec.last = 2;
    spec.source = "color=black:size=64x48:rate=24";
    // The format conversion comes before geq so that the numbers are written in the target format:
    // 0.18 goes into a float format as it is, while an integer format takes code values such as
    // 470. The black source supplies only size and rate.
    spec.filter = fmt::format("format={},geq=r={}:g={}:b={}", pix_fmt, value[0], value[1], value[2]);
    spec.pix_fmt = pix_fmt;
    test::make_frames(folder, spec);
    std::optional<SequenceInfo> found = detect_sequence(folder);
    if (!found) throw std::runtime_error("no sequence in " + folder.string());
    // Probing works on the detected sequence itself, and the tests read is_linear and is_log from
    // the result.
    run_on_loop([&](asio::io_context& io) { return probe_sequence(io, *found); });
    return *found;
  }

  // An input left unset leaves the colour space to the config's file rules, and a display left
  // unset means the config's default one. The view is not set here, so the default view applies,
  // the same one expected() names.
  SequenceTranscodeSettings managed(std::optional<std::string> input = std::nullopt,
                                    std::optional<std::string> display = std::nullopt) const {
    SequenceTranscodeSettings settings;
    settings.ocio_config = config_.string();
    settings.input_color_space = std::move(input);
    settings.display = std::move(display);
    return settings;
  }

  std::string transcode(const SequenceInfo& sequence, const SequenceTranscodeSettings& settings) {
    return run_on_loop(
        [&](asio::io_context& io) { return transcode_image_sequence(io, sequence, settings); });
  }

  // The display values the config itself gives `value` in `space`.
  Rgb expected(const std::string& space, const std::string& display, const Rgb& value) const {
    // Loads the config afresh and goes straight to the library, so the wanted values do not depend
    // on the code under test.
    const auto config = OCIO::Config::CreateFromFile(config_.string().c_str());
    const auto processor =
        config->getProcessor(space.c_str(), display.c_str(), ACES_VIEW, OCIO::TRANSFORM_DIR_FORWARD);
    Rgb out = value;
    // Converts the three floats in place.
    processor->getDefaultCPUProcessor()->applyRGB(out.data());
    // A movie holds the legal range only: what the display transform puts
    // beyond it clamps.
    for (float& channel : out) channel = std::clamp(channel, 0.0f, 1.0f);
    return out;
  }

  bool working_folders_left() const { return test::working_folders_left(scratch() / "tmp"); }

  fs::path config_;

 private:
  int next_ = 0;
};

// Compares the first frame only. The wanted codes are 8-bit, so the movie has to be 8-bit too. The
// tolerance of 2 codes leaves room for rounding and lossy encoding, and a NaN from a failed
// measurement fails the comparison.
void expect_codes(const std::string& movie, const test::MeanYuv& want) {
  const test::MeanYuv got = test::mean_yuv(movie);
  EXPECT_NEAR(got.y, want.y, 2.0);
  EXPECT_NEAR(got.u, want.u, 2.0);
  EXPECT_NEAR(got.v, want.v, 2.0);
}

TEST(ActiveColorConfigTest, SettingFirstThenTheOcioVariable) {
  vexmoor::testing::ScopedEnv env;
  // Removed first, because an OCIO variable set on the machine would otherwise answer for the
  // empty setting.
  env.set("OCIO", std::nullopt);
  EXPECT_EQ(active_color_config(""), std::nullopt);
  EXPECT_EQ(active_color_config("/show/config.ocio"), "/show/config.ocio");
  env.set("OCIO", "/studio/aces.ocio");
  EXPECT_EQ(active_color_config(""), "/studio/aces.ocio");
  EXPECT_EQ(active_color_config("/show/config.ocio"), "/show/config.ocio");
  // An empty variable counts as no config, just like an unset one.
  env.set("OCIO", "");
  EXPECT_EQ(active_color_config(""), std::nullopt);
}

TEST_F(SequenceColorTest, ScenePatchesLookAsTheConfigShowsThem) {
  struct Case {
    const char* pattern;  // the file rules choose ACEScg for "*_acescg*" EXR frames
    std::optional<std::string> input;
    // The space expected() converts from. When input is unset, the job has to arrive at the same
    // space by the file rules.
    std::string space;
    Rgb value;
  };
  // The greys run from deep shadow to four times white, where the view's highlight handling shows.
  // The coloured patches catch swapped channels or a wrong matrix, which greys would not.
  const Case cases[] = {
      {"plate_acescg.%04d.exr", std::nullopt, "ACEScg", {0.01f, 0.01f, 0.01f}},
      {"plate_acescg.%04d.exr", std::nullopt, "ACEScg", {0.18f, 0.18f, 0.18f}},
      {"plate_acescg.%04d.exr", std::nullopt, "ACEScg", {1.0f, 1.0f, 1.0f}},
      {"plate_acescg.%04d.exr", std::nullopt, "ACEScg", {4.0f, 4.0f, 4.0f}},
      {"plate_acescg.%04d.exr", std::nullopt, "ACEScg", {4.0f, 0.05f, 0.01f}},  // saturated red
      {"plate_acescg.%04d.exr", std::nullopt, "ACEScg", {0.02f, 0.3f, 0.9f}},
      {"plate.%04d.exr", std::string("ACES2065-1"), "ACES2065-1", {0.18f, 0.18f, 0.18f}},
      {"plate.%04d.exr", std::string("ACES2065-1"), "ACES2065-1", {0.6f, 0.2f, 1.5f}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} {} ({}, {}, {})", c.pattern, c.space, c.value[0], c.value[1], c.value[2]));
    // A float format keeps values above 1, such as 4.0, which an integer format would cut off.
    const SequenceInfo frames = patch(c.pattern, "gbrpf32le", c.value);
    ASSERT_TRUE(frames.is_linear);
    const std::string movie = transcode(frames, managed(c.input));
    expect_codes(movie, rec709_codes(expected(c.space, REC709_DISPLAY, c.value)));
    EXPECT_EQ(test::stream_field(movie, "v", "color_transfer"), "bt709");
  }
  EXPECT_FALSE(working_folders_left());
}

TEST_F(SequenceColorTest, LogCodesAndDisplaysFollowTheConfig) {
  // Cineon codes out of 1023: black, about the grey card, white and beyond.
  for (const int code : {95, 470, 685, 940}) {
    SCOPED_TRACE(code);
    // geq writes code values into integer formats.
    const auto codes = static_cast<float>(code);
    const SequenceInfo frames = patch("scan.%04d.dpx", "gbrp10le", {codes, codes, codes});
    ASSERT_TRUE(frames.is_log);
    // The processor takes values from 0 to 1, so 10-bit code 470 becomes 470 / 1023, about 0.459.
    const float value = static_cast<float>(code) / 1023.0f;
    // No input space is given: the *.dpx file rule has to choose Cineon.
    const std::string movie = transcode(frames, managed());
    expect_codes(movie, rec709_codes(expected("Cineon", REC709_DISPLAY, {value, value, value})));
  }
  // Another display: its values, and the movie is tagged with its transfer.
  const Rgb grey{0.18f, 0.18f, 0.18f};
  const SequenceInfo exr = patch("plate_acescg.%04d.exr", "gbrpf32le", grey);
  const std::string movie = transcode(exr, managed(std::nullopt, std::string(SRGB_DISPLAY)));
  expect_codes(movie, rec709_codes(expected("ACEScg", SRGB_DISPLAY, grey)));
  EXPECT_EQ(test::stream_field(movie, "v", "color_transfer"), "iec61966-2-1");
  EXPECT_FALSE(working_folders_left());
}

TEST_F(SequenceColorTest, BrokenConfigsAndUnknownNamesFailTheJob) {
  // The first patch of a fresh fixture, so its folder is patch0; the movie name checked at the end
  // relies on that.
  const SequenceInfo frames = patch("plate_acescg.%04d.exr", "gbrpf32le", {0.18f, 0.18f, 0.18f});
  struct Case {
    const char* what;
    std::function<void(SequenceTranscodeSettings&)> change;
    const char* message;  // the start of the failure's text
  };
  const fs::path broken = scratch() / "broken.ocio";
  // The bracket is never closed, so the file exists but does not parse as YAML.
  vexmoor::testing::write_file(broken, "ocio_profile_version: 2.1\ncolorspaces: [unclosed\n");
  const Case cases[] = {
      {"unknown input", [](auto& s) { s.input_color_space = "ACES - ACEScc"; },
       "Unknown inputColorSpace 'ACES - ACEScc'"},
      {"unknown display", [](auto& s) { s.display = "P3-D65"; }, "Unknown display 'P3-D65'"},
      {"unknown view", [](auto& s) { s.view = "Filmic"; }, "Unknown view 'Filmic'"},
      {"broken file", [&](auto& s) { s.ocio_config = broken.string(); }, "Cannot read OpenColorIO config"},
      {"missing file", [&](auto& s) { s.ocio_config = (scratch() / "none.ocio").string(); },
       "Cannot read OpenColorIO config"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from working settings and changes one of them, so the failure can only come
    // from that change.
    SequenceTranscodeSettings settings = managed();
    c.change(settings);
    try {
      transcode(frames, settings);
      // Records a failure without throwing, so the handler below does not take it for the expected
      // error.
      ADD_FAILURE() << "transcoded";
    } catch (const std::exception& e) {
      // Only the start is compared, which leaves the text free to go on with details.
      EXPECT_TRUE(std::string(e.what()).starts_with(c.message)) << e.what();
    }
  }
  // A failed job has to remove its working folder just as a finished one does.
  EXPECT_FALSE(working_folders_left());
  const fs::path movie = fs::path(frames.directory) / "_patch0_video.mp4";
  EXPECT_FALSE(fs::exists(movie));
}

}  // namespace
}  // namespace vexmoor::sequence
