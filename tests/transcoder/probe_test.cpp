// The three probes on generated media, the parsing rules on ffprobe-shaped
// JSON, and the defaults (with a console-only line) on failure.
#include <cmath>
#include <string>

#include "transcoder/probe.hpp"
#include "transcoder/transcoder_test_support.hpp"

namespace vexmoor::transcoder::test {
namespace {

namespace fs = std::filesystem;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

// The probes are coroutines, so the helpers below run each one to its end on an event loop and
// hand the plain result to the test. An exception that left a probe would surface in the test
// body.
class ProbeTest : public ToolSettingsTest {
 protected:
  // Every test starts from working tools; a test about broken settings calls use_tools again, and
  // the later call replaces this one.
  void SetUp() override { use_tools(SYSTEM_FFMPEG, SYSTEM_FFPROBE); }

  double duration(const fs::path& path) {
    return run_on_loop([&](asio::io_context& io) { return get_video_duration(io, path.string()); });
  }
  VideoInfo info(const fs::path& path) {
    return run_on_loop([&](asio::io_context& io) { return get_video_info(io, path.string()); });
  }
  MediaMetadata metadata(const fs::path& path) {
    return run_on_loop([&](asio::io_context& io) { return get_media_metadata(io, path.string()); });
  }
};

TEST_F(ProbeTest, VideoFile) {
  const fs::path video = test_media().video;
  // The tolerance is needed because AAC codes 1024 samples per frame: one second at 44100 Hz is
  // about 43.07 frames, so the file need not last exactly one second.
  EXPECT_NEAR(duration(video), 1.0, 0.1);

  const VideoInfo video_info = info(video);
  // An absent duration becomes -1, which misses the range and fails the check instead of reading
  // an empty optional.
  EXPECT_NEAR(video_info.duration.value_or(-1), 1.0, 0.1);
  EXPECT_EQ(video_info.size, static_cast<std::int64_t>(fs::file_size(video)));
  EXPECT_EQ(video_info.width, 320);
  EXPECT_EQ(video_info.height, 240);
  EXPECT_EQ(video_info.codec, "h264");
  EXPECT_EQ(video_info.pix_fmt, "yuv420p");
  EXPECT_EQ(video_info.fps, 25.0);
  // The flag does not say that the rate has no fraction: 25.0 read from a file leaves it false. It
  // is set when the rate is the fallback of 24 for an unusable fraction or a failed probe.
  EXPECT_FALSE(video_info.fps_is_whole);

  const MediaMetadata meta = metadata(video);
  EXPECT_EQ(meta.width, 320);
  EXPECT_EQ(meta.height, 240);
  EXPECT_DOUBLE_EQ(meta.fps, 25.0);
  EXPECT_NEAR(meta.duration, 1.0, 0.1);
  EXPECT_EQ(meta.size, static_cast<std::int64_t>(fs::file_size(video)));
  EXPECT_EQ(meta.codec, "h264");
  EXPECT_GT(meta.bit_rate, 0);
  EXPECT_EQ(meta.pixel_format, "yuv420p");
  EXPECT_EQ(meta.audio_codec, "aac");
  EXPECT_EQ(meta.audio_sample_rate, 44100);
  EXPECT_EQ(meta.audio_channels, 1);
  EXPECT_FALSE(meta.is_image_sequence);
  // One second at 25 frames per second gives 25 frames.
  EXPECT_EQ(meta.frame_count, 25);
  // ffprobe names this container with a comma-separated list of format names, so the check looks
  // for mp4 inside it.
  EXPECT_NE(meta.format.find("mp4"), std::string::npos) << meta.format;
}

TEST_F(ProbeTest, MetadataPicksStreamsByTypeAndFallsBackToTheFirst) {
  // The h264 codec and the width of 320 must come from the video stream although an audio stream
  // is there too; picking purely by position could mix them up.
  const MediaMetadata audio_first = metadata(test_media().audio_first);
  EXPECT_EQ(audio_first.width, 320);
  EXPECT_EQ(audio_first.codec, "h264");
  EXPECT_EQ(audio_first.audio_codec, "aac");
  EXPECT_EQ(audio_first.audio_sample_rate, 44100);

  // With no video stream, the codec falls back to the first stream, here the audio one, so both
  // codec fields hold pcm_s16le while width and height stay 0.
  const MediaMetadata wav = metadata(test_media().wav);
  EXPECT_EQ(wav.width, 0);
  EXPECT_EQ(wav.height, 0);
  EXPECT_EQ(wav.codec, "pcm_s16le");
  EXPECT_EQ(wav.audio_codec, "pcm_s16le");
  EXPECT_EQ(wav.audio_channels, 1);
  EXPECT_EQ(wav.format, "wav");
}

TEST_F(ProbeTest, MissingInputGivesDefaultsSinceExitStatusIsIgnored) {
  const fs::path missing = scratch() / "missing.mp4";
  CaptureStdout();
  // The order matters for the console check: info runs before duration, so output that starts with
  // the duration message shows that info printed nothing.
  const VideoInfo video_info = info(missing);
  const double seconds = duration(missing);
  const std::string console = GetCapturedStdout();
  // ffprobe prints "{}" for a file it cannot open: a successful, empty parse.
  EXPECT_EQ(video_info.duration, 0.0);
  EXPECT_EQ(video_info.size, 0);
  // An empty parse leaves the width absent, whereas a probe that fails outright reports 0, as the
  // next test shows.
  EXPECT_FALSE(video_info.width.has_value());
  EXPECT_EQ(seconds, 0.0);
  EXPECT_TRUE(console.starts_with("Failed to get video duration: ")) << console;
}

TEST_F(ProbeTest, FailuresGiveDefaultsAndAConsoleLineOnly) {
  // A configured ffprobe that does not exist: the duration probe still finds
  // the one on PATH, the other two run the configured path and fail.
  use_tools(SYSTEM_FFMPEG, (scratch() / "no-ffprobe").string());
  const fs::path video = test_media().video;
  // The capture has to exist before the probes run, so that a failure line sent to the log would
  // be seen at the end of the test.
  LogCapture log;
  CaptureStdout();
  const double seconds = duration(video);
  const VideoInfo video_info = info(video);
  const MediaMetadata meta = metadata(scratch() / "shot_%04d.exr");
  const std::string console = GetCapturedStdout();

  EXPECT_NEAR(seconds, 1.0, 0.1);
  // A failed info probe fills in duration, dimensions, rate and pixel format with defaults, but
  // leaves size and codec absent. Callers can tell an unknown size from a size of 0.
  EXPECT_EQ(video_info.duration, 0.0);
  EXPECT_EQ(video_info.width, 0);
  EXPECT_EQ(video_info.height, 0);
  EXPECT_EQ(video_info.fps, 24.0);
  EXPECT_TRUE(video_info.fps_is_whole);
  EXPECT_EQ(video_info.pix_fmt, "yuv420p");
  EXPECT_FALSE(video_info.size.has_value());
  EXPECT_FALSE(video_info.codec.has_value());

  // The image-sequence flag comes from the path's %04d pattern and not from ffprobe, so it
  // survives the failure. Comparing the JSON covers the other fields of the record in one check.
  MediaMetadata defaults;
  defaults.is_image_sequence = true;
  EXPECT_EQ(meta.to_json(), defaults.to_json());

  EXPECT_NE(console.find("Failed to get video info: "), std::string::npos) << console;
  EXPECT_NE(console.find("Failed to get media metadata: "), std::string::npos) << console;
  EXPECT_EQ(log.text().find("Failed to get"), std::string::npos) << log.text();
}

TEST_F(ProbeTest, NoFfprobeAnywhere) {
  use_tools(SYSTEM_FFMPEG, std::nullopt);
  // With no configured ffprobe and a PATH that holds just the scratch directory, both ways of
  // finding the program are closed, including the duration probe's own search.
  env_.set("PATH", scratch().string());
  CaptureStdout();
  const double seconds = duration(test_media().video);
  const VideoInfo video_info = info(test_media().video);
  const std::string console = GetCapturedStdout();
  EXPECT_EQ(seconds, 0.0);
  EXPECT_EQ(video_info.fps, 24.0);
  EXPECT_FALSE(video_info.size.has_value());
  EXPECT_NE(console.find("Failed to get video duration: Cannot start ffprobe"), std::string::npos) << console;
}

// The rate is pasted in without escaping, so a value with a quote or backslash would break the
// JSON.
std::string with_rate(const std::string& rate) {
  return R"({"streams": [{"codec_type": "video", "r_frame_rate": ")" + rate + R"("}], "format": {}})";
}

// The two parsers share the rule for fractions but differ on an empty rate: the info parser
// throws, the metadata parser falls back to 24. A denominator of zero or below, as in 0/0 or
// 30/-1, gives 24 in both.
TEST(ProbeParsingTest, FrameRateRule) {
  struct Case {
    const char* rate;
    std::optional<double> info_fps;  // absent: the probe fails
    bool info_whole;
    // Absent means that the metadata parser throws too.
    std::optional<double> metadata_fps;
  };
  const Case cases[] = {
      {"30000/1001", 30000.0 / 1001, false, 30000.0 / 1001},
      {"25/1", 25.0, false, 25.0},
      {"0/0", 24.0, true, 24.0},
      {"30/-1", 24.0, true, 24.0},
      {"29.97", 29.97, false, 29.97},
      {"", std::nullopt, false, 24.0},
      {"1/2/3", std::nullopt, false, std::nullopt},
      {"abc", std::nullopt, false, std::nullopt},
      {"x/1", std::nullopt, false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rate);
    const std::string json = with_rate(c.rate);
    if (c.info_fps) {
      const VideoInfo parsed = parse_video_info(json);
      EXPECT_DOUBLE_EQ(parsed.fps.value_or(-1), *c.info_fps);
      EXPECT_EQ(parsed.fps_is_whole, c.info_whole);
    } else {
      EXPECT_ANY_THROW(parse_video_info(json));
    }
    if (c.metadata_fps) {
      EXPECT_DOUBLE_EQ(parse_media_metadata(json, false).fps, *c.metadata_fps);
    } else {
      EXPECT_ANY_THROW(parse_media_metadata(json, false));
    }
  }
}

TEST(ProbeParsingTest, VideoInfoKeysAndDefaults) {
  // Without a stream the format fields are still read, and the stream fields stay absent.
  const VideoInfo no_stream = parse_video_info(R"({"format": {"duration": "2.5", "size": "100"}})");
  EXPECT_EQ(no_stream.duration, 2.5);
  EXPECT_EQ(no_stream.size, 100);
  EXPECT_FALSE(no_stream.width || no_stream.height || no_stream.codec || no_stream.pix_fmt || no_stream.fps);

  // A single empty stream object is enough to turn the absent stream fields into defaults. Its
  // rate of 24.0 is not marked whole, unlike the 24 that stands in for 0/0.
  const VideoInfo bare_stream = parse_video_info(R"({"streams": [{}]})");
  EXPECT_EQ(bare_stream.duration, 0.0);
  EXPECT_EQ(bare_stream.size, 0);
  EXPECT_EQ(bare_stream.width, 0);
  EXPECT_EQ(bare_stream.codec, "");
  EXPECT_EQ(bare_stream.pix_fmt, "yuv420p");
  EXPECT_EQ(bare_stream.fps, 24.0);
  EXPECT_FALSE(bare_stream.fps_is_whole);

  EXPECT_ANY_THROW(parse_video_info("not json"));
  // Text must be a whole number, so "12.5" throws, while the JSON number 12.5 on the next line is
  // cut to 12.
  EXPECT_ANY_THROW(parse_video_info(R"({"format": {"size": "12.5"}})"));
  EXPECT_EQ(parse_video_info(R"({"format": {"size": 12.5}})").size, 12);
  // Decimals beyond 64 bits are no whole numbers (converting them is undefined).
  EXPECT_ANY_THROW(parse_video_info(R"({"format": {"size": 1e300}})"));
  // The lower bound counts as well: -1e19 lies below the smallest 64-bit integer, about -9.22e18.
  EXPECT_ANY_THROW(parse_video_info(R"({"streams": [{"width": -1e19}]})"));
  EXPECT_ANY_THROW(parse_video_info(R"([1, 2])"));
}

TEST(ProbeParsingTest, SidewaysRotationGivesTheDisplayedSize) {
  struct Case {
    // The text is appended inside the stream object straight after the height, so each non-empty
    // value has to begin with a comma.
    std::string stream_extra;
    std::int64_t width, height;
  };
  // A quarter turn either way swaps the sides, so 1920x1080 with -90, 90 or 270 becomes 1080x1920,
  // and 180 keeps them. A side-data entry without a rotation is passed over in favour of a later
  // one that has it.
  const Case cases[] = {
      {"", 1920, 1080},
      {R"(, "side_data_list": [{"rotation": -90}])", 1080, 1920},
      {R"(, "side_data_list": [{"rotation": 90}])", 1080, 1920},
      {R"(, "side_data_list": [{"rotation": 180}])", 1920, 1080},
      {R"(, "side_data_list": [{"side_data_type": "Other"}, {"rotation": 270}])", 1080, 1920},
      {R"(, "tags": {"rotate": "90"})", 1080, 1920},
      {R"(, "tags": {"rotate": "0"}, "side_data_list": [])", 1920, 1080},
      // The display matrix wins over the older tag.
      {R"(, "tags": {"rotate": "90"}, "side_data_list": [{"rotation": 180}])", 1920, 1080},
  };
  for (const Case& c : cases) {
    const VideoInfo info =
        parse_video_info(R"({"streams": [{"width": 1920, "height": 1080)" + c.stream_extra + "}]}");
    EXPECT_EQ(info.width, c.width) << c.stream_extra;
    EXPECT_EQ(info.height, c.height) << c.stream_extra;
  }
}

TEST(ProbeParsingTest, MetadataColourSpaceBitRateAndCounts) {
  struct Case {
    const char* stream_json;
    const char* format_json;
    std::string color_space;
    std::int64_t bit_rate;
    std::int64_t frame_count;
  };
  // The colour parts are joined with slashes, and a missing middle part keeps its place as
  // bt709//bt709. Primaries alone stand without a slash, and a transfer alone gives nothing. The
  // stream's bit rate of 5000 wins over the container's 9000, which is used when the stream's is
  // empty.
  const Case cases[] = {
      {R"("color_space": "bt709", "color_primaries": "bt709", "color_transfer": "bt709")", "{}",
       "bt709/bt709/bt709", 0, 0},
      {R"("color_space": "bt709", "color_primaries": "bt709")", "{}", "bt709/bt709", 0, 0},
      {R"("color_space": "bt709", "color_transfer": "bt709")", "{}", "bt709//bt709", 0, 0},
      {R"("color_primaries": "bt2020")", "{}", "bt2020", 0, 0},
      {R"("color_transfer": "smpte2084")", "{}", "", 0, 0},
      {R"("bit_rate": "5000", "nb_frames": "48")", R"({"bit_rate": "9000"})", "", 5000, 48},
      {R"("bit_rate": "", "nb_frames": "")", R"({"bit_rate": "9000"})", "", 9000, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stream_json);
    const std::string json = std::string(R"({"streams": [{"codec_type": "video", )") + c.stream_json +
                             R"(}], "format": )" + c.format_json + "}";
    const MediaMetadata parsed = parse_media_metadata(json, false);
    EXPECT_EQ(parsed.color_space, c.color_space);
    EXPECT_EQ(parsed.bit_rate, c.bit_rate);
    EXPECT_EQ(parsed.frame_count, c.frame_count);
  }
}

TEST(ProbeParsingTest, MetadataRecordKeyOrderAndImageSequencePaths) {
  // Comparing the dumped text fixes the key order and the number types as well as the values: 24.0
  // must stay a decimal, and hdr is written as null instead of being left out.
  EXPECT_EQ(
      MediaMetadata{}.to_json().dump(),
      R"({"width":0,"height":0,"fps":24.0,"duration":0.0,"size":0,"codec":"","bit_rate":0,"pixel_format":"",)"
      R"("color_space":"","audio_codec":"","audio_sample_rate":0,"audio_channels":0,"is_image_sequence":false,)"
      R"("frame_count":0,"format":"","hdr":null})");
  // A percent sign alone does not make a pattern, as 100%.mp4 shows; the d conversion has to
  // follow, with or without a width.
  const std::pair<const char*, bool> paths[] = {
      {"/shots/a_%04d.exr", true}, {"/shots/a_%d.png", true},   {"/shots/a.%03d.dpx", true},
      {"/videos/clip.mp4", false}, {"/videos/100%.mp4", false},
  };
  for (const auto& [path, expected] : paths) EXPECT_EQ(is_frame_pattern(path), expected) << path;
}

}  // namespace
}  // namespace vexmoor::transcoder::test
