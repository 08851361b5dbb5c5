// The movie's colour tags follow the display colour space a studio view
// ends on, not the display's name: each display of a config written by the
// test is resolved, and those the service can tag are made into movies
// whose tags ffprobe reads back; HDR, gamma 2.6 and log displays are
// refused with their names.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "sequence/color_management.hpp"
#include "sequence/detection.hpp"
#include "sequence/ocio_test_config.hpp"
#include "sequence/sequence_frames.hpp"
#include "sequence/sequence_transcode.hpp"
#include "support/temp_env.hpp"
#include "transcoder/transcoder_test_support.hpp"

namespace vexmoor::sequence::display_tags_case {

namespace fs = std::filesystem;
using transcoder::test::run_on_loop;
using transcoder::test::SYSTEM_FFMPEG;
using transcoder::test::SYSTEM_FFPROBE;

struct Tags {
  std::string primaries, transfer, matrix;
  bool operator==(const Tags&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Tags& tags) {
  return out << tags.primaries << "/" << tags.transfer << "/" << tags.matrix;
}

const Tags SRGB{"bt709", "iec61966-2-1", "bt709"};
const Tags REC709{"bt709", "bt709", "bt709"};
const Tags DISPLAY_P3{"smpte432", "iec61966-2-1", "bt709"};

struct DisplayCase {
  std::string display;
  std::string view = "Video";
  bool name_view = true;        // the request names the view, else the display's default
  Tags tags = {};               // when tagged
  std::string refused_as = {};  // else what the refusal says the space is
};

const DisplayCase DISPLAY_CASES[] = {
    {.display = "sRGB - Display", .tags = SRGB},
    {.display = "Rec.1886 Rec.709 - Display", .tags = REC709},
    {.display = "Display P3 - Display", .tags = DISPLAY_P3},
    // Only its built-in transform says sRGB.
    {.display = "Studio Monitor", .tags = SRGB},
    // Data: the frames pass unchanged and get the display's tags.
    {.display = "sRGB - Display", .view = "Raw", .tags = SRGB},
    {.display = "Rec.2100-PQ - Display", .refused_as = "HDR video (PQ)"},
    {.display = "Rec.2100-HLG - Display", .name_view = false, .refused_as = "HDR video (HLG)"},
    {.display = "P3-D65 - Display", .refused_as = "a gamma or gamut no movie tag stands for"},
    {.display = "Log Review", .view = "Log", .refused_as = "log encoded, not video"},
};

class DisplayTagsTest : public transcoder::test::ToolSettingsTest {
 protected:
  DisplayTagsTest() {
    use_tools(SYSTEM_FFMPEG, SYSTEM_FFPROBE);
    fs::create_directories(scratch() / "tmp");
    env_.set("TMPDIR", (scratch() / "tmp").string());
  }
  void SetUp() override {
    if (!color_management_available()) GTEST_SKIP() << NO_COLOR_MANAGEMENT;
    config_ = test::write_displays_ocio_config(scratch() / "ocio");
  }

  ColorRequest request(const DisplayCase& c) const {
    return {std::nullopt, c.display, c.name_view ? std::optional<std::string>(c.view) : std::nullopt};
  }

  // Two flat grey frames, detected and probed.
  SequenceInfo grey_frames() {
    test::FrameSpec spec;
    spec.pattern = "grade.%04d.png";
    spec.last = 2;
    spec.source = "color=gray:size=256x144:rate=24";  // DNxHR takes no smaller
    test::make_frames(scratch() / "frames", spec);
    std::optional<SequenceInfo> found = detect_sequence(scratch() / "frames");
    if (!found) throw std::runtime_error("no sequence");
    run_on_loop([&](asio::io_context& io) { return probe_sequence(io, *found); });
    return *found;
  }

  std::string transcode(const SequenceInfo& frames, const DisplayCase& c, const std::string& codec) {
    SequenceTranscodeSettings settings;
    settings.ocio_config = config_.string();
    settings.display = c.display;
    settings.view = c.view;
    settings.codec = codec;
    return run_on_loop([&](asio::io_context& io) { return transcode_image_sequence(io, frames, settings); });
  }

  fs::path config_;
};

TEST_F(DisplayTagsTest, EachDisplayIsTaggedFromItsColourSpaceOrRefusedByName) {
  for (const DisplayCase& c : DISPLAY_CASES) {
    SCOPED_TRACE(c.display + " / " + c.view);
    if (c.refused_as.empty()) {
      const ColorChoice choice =
          resolve_color_choice(config_.string(), "grade.0001.png", false, false, request(c));
      EXPECT_EQ((Tags{choice.color_primaries, choice.color_trc, choice.colorspace}), c.tags);
      continue;
    }
    try {
      resolve_color_choice(config_.string(), "grade.0001.png", false, false, request(c));
      ADD_FAILURE() << "tagged, expected a refusal";
    } catch (const ColorNameFailure& e) {
      const std::string space = c.view == "Video" ? c.display : "ACEScct";
      EXPECT_EQ(
          std::string(e.what()),
          fmt::format("The display '{}' with the view '{}' cannot be tagged: its colour space '{}' is {}; "
                      "the movie can be tagged for sRGB, Rec.709 (BT.1886) and Display P3 displays",
                      c.display, c.view, space, c.refused_as));
      EXPECT_EQ(e.key, c.name_view ? "view" : "display");
    }
  }
}

// H.264 carries its tags in its own stream headers (the x264 options), the
// others through FFmpeg's colour options.
TEST_F(DisplayTagsTest, MoviesCarryTheDisplaysTags) {
  const SequenceInfo frames = grey_frames();
  struct MovieCase {
    const DisplayCase& display;
    std::string codec;
  };
  const MovieCase cases[] = {
      {DISPLAY_CASES[0], "h264"}, {DISPLAY_CASES[1], "h264"},  {DISPLAY_CASES[2], "h264"},
      {DISPLAY_CASES[2], "h265"}, {DISPLAY_CASES[2], "dnxhd"},
  };
  for (const MovieCase& c : cases) {
    SCOPED_TRACE(c.display.display + " in " + c.codec);
    const std::string movie = transcode(frames, c.display, c.codec);
    const Tags probed{test::stream_field(movie, "v", "color_primaries"),
                      test::stream_field(movie, "v", "color_transfer"),
                      test::stream_field(movie, "v", "color_space")};
    EXPECT_EQ(probed, c.display.tags);
    fs::remove(movie);
  }
}

}  // namespace vexmoor::sequence::display_tags_case
