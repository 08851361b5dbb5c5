// Thumbnails and strips: the seek time, scale rules and default names on a
// recording stand-in, and real WebP images from the system FFmpeg.
#include <gtest/gtest.h>

#include "common/errors.hpp"
#include "transcoder/fake_ffmpeg.hpp"
#include "transcoder/probe.hpp"
#include "transcoder/process.hpp"
#include "transcoder/thumbnail.hpp"
#include "transcoder/transcoder_test_support.hpp"

namespace vexmoor::transcoder::test {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

// Checks the generators from two sides: the exact FFmpeg command they issue and the image that
// results. The fixture makes a real clip, then points the settings at the recording ffmpeg;
// probe_says() may swap in a scripted ffprobe before thumbnail() runs the coroutine on a fresh
// loop. The record of calls grows with each run, so a test that generates more than once has to
// delete it in between.
class ThumbnailTest : public ToolSettingsTest {
 protected:
  ThumbnailTest() : fake(scratch() / "fake") {
    // A 60 s clip, small and quick to make.
    clip = scratch() / "clip.mp4";
    const ProcessResult made = run_on_loop([&](asio::io_context& io) {
      ProcessOptions options;
      options.argv = {SYSTEM_FFMPEG, "-v",        "error",    "-y",
                      "-f",          "lavfi",     "-i",       "testsrc=size=160x120:rate=5",
                      "-t",          "60",        "-c:v",     "libx264",
                      "-preset",     "ultrafast", "-pix_fmt", "yuv420p",
                      clip.string()};
      return run_process(io, std::move(options));
    });
    // ASSERT macros return from the function and so cannot stand in a constructor; this records
    // the failure and lets the set-up go on.
    if (made.exit_code != 0) ADD_FAILURE() << made.stderr_text;
    // The default output paths come from temp_directory_path(), which reads TMPDIR, so the images
    // land in the scratch folder where the tests expect them.
    env_.set("TMPDIR", scratch().string());
    use_tools(fake.path().string(), SYSTEM_FFPROBE);
  }

  // An ffprobe stand-in that claims `duration` seconds, or fails when absent.
  void probe_says(std::optional<std::string> duration) {
    // The JSON sits inside single quotes for the shell, so `duration` must not contain one.
    const std::string body = duration ? "echo '{\"format\": {\"duration\": \"" + *duration +
                                            "\", \"size\": \"1000\"}, \"streams\": []}'"
                                      : "echo 'probe broke' >&2; exit 1";
    use_tools(fake.path().string(), write_script(scratch(), "ffprobe", body).string());
  }

  std::string thumbnail(ThumbnailOptions options = {}, std::optional<fs::path> input = std::nullopt) {
    return run_on_loop(
        [&](asio::io_context& io) { return generate_thumbnail(io, input.value_or(clip).string(), options); });
  }

  // The value after `flag` in the only recorded call.
  std::string value_after(const std::string& flag) const {
    const auto calls = fake.calls();
    EXPECT_EQ(calls.size(), 1u);
    const auto it = std::find(calls.back().begin(), calls.back().end(), flag);
    // An absent flag gives an empty string, which equals none of the values expected here.
    return it == calls.back().end() ? "" : *(it + 1);
  }

  FakeFfmpeg fake;
  fs::path clip;
};

TEST(ThumbnailRulesTest, ScaleFilterAndDefaultNames) {
  EXPECT_EQ(thumbnail_scale_filter(320, -1), "scale=320:-1");
  EXPECT_EQ(thumbnail_scale_filter(-1, 180), "scale=-1:180");
  EXPECT_EQ(thumbnail_scale_filter(320, 180), "scale=320:180:force_original_aspect_ratio=decrease");
  EXPECT_EQ(thumbnail_scale_filter(-1, -1), "scale=-1:-1");
  const fs::path tmp = fs::temp_directory_path();
  // The percent sign becomes an underscore, since FFmpeg could read "%04d" in an output name as a
  // numbering pattern.
  EXPECT_EQ(default_thumbnail_path("/frames/shot_%04d.exr"), (tmp / "shot__04d_thumb.webp").string());
  EXPECT_EQ(default_thumbnail_path("/v/clip.final.mov"), (tmp / "clip.final_thumb.webp").string());
  EXPECT_EQ(default_strip_path("/v/clip.final.mov"), (tmp / "clip.final_strip.webp").string());
}

TEST_F(ThumbnailTest, DefaultThumbnailOfAThirtySecondVideo) {
  probe_says("30.000000");
  const std::string output = thumbnail();
  EXPECT_EQ(output, (scratch() / "clip_thumb.webp").string());
  // The clip really lasts 60 s, so 3.0, a tenth of 30, shows that the scripted duration was used.
  EXPECT_EQ(fake.calls().back(), (Strings{"-y", "-ss", "3.0", "-i", clip.string(), "-vframes", "1", "-vf",
                                          "scale=320:-1", "-quality", "85", output}));
  // The scripted ffprobe lists no streams, so the real one has to measure the image.
  use_tools(fake.path().string(), SYSTEM_FFPROBE);
  const VideoInfo info = run_on_loop([&](asio::io_context& io) { return get_video_info(io, output); });
  EXPECT_EQ(info.width, 320);
}

TEST_F(ThumbnailTest, ShortOrUnprobedVideoIsTakenAtZero) {
  // The seek time is written with every digit it needs.
  probe_says("12.3");
  thumbnail();
  // This is 12.3 * 0.1 in doubles; 12.3 / 10 would give 1.23 and fail the test.
  EXPECT_EQ(value_after("-ss"), "1.2300000000000002");
  fs::remove(scratch() / "fake" / "calls");
  for (std::optional<std::string> duration :
       {std::optional<std::string>("0.8"), std::optional<std::string>()}) {
    // value_after() expects one recorded call, so each round starts without a record; removing an
    // absent file is no error.
    fs::remove(scratch() / "fake" / "calls");
    probe_says(duration);
    thumbnail();
    EXPECT_EQ(value_after("-ss"), "0") << duration.value_or("probe failure");
  }
  fs::remove(scratch() / "fake" / "calls");
  ThumbnailOptions at;
  // The failing ffprobe of the last round is still in place: an explicit time needs no known
  // duration.
  at.timestamp = 2.5;
  at.width = -1;
  at.height = 180;
  thumbnail(at);
  EXPECT_EQ(value_after("-ss"), "2.5");
  EXPECT_EQ(value_after("-vf"), "scale=-1:180");
}

TEST_F(ThumbnailTest, StripOfASixtySecondVideo) {
  const std::string output =
      run_on_loop([&](asio::io_context& io) { return generate_thumbnails_strip(io, clip.string()); });
  EXPECT_EQ(output, (scratch() / "clip_strip.webp").string());
  // Ten tiles over 60 s make 10 / 60 frames a second. The 160x120 picture shrinks to 120x90 and
  // gets 20 pixels of padding on each side, so the strip is 10 * 160 = 1600 wide.
  EXPECT_EQ(value_after("-vf"),
            "fps=0.16666666666666666,scale=160:90:force_original_aspect_ratio=decrease,"
            "pad=160:90:(ow-iw)/2:(oh-ih)/2,tile=10x1");
  const VideoInfo info = run_on_loop([&](asio::io_context& io) { return get_video_info(io, output); });
  EXPECT_EQ(info.width, 1600);
  EXPECT_EQ(info.height, 90);
}

TEST_F(ThumbnailTest, Failures) {
  probe_says(std::nullopt);
  try {
    run_on_loop([&](asio::io_context& io) { return generate_thumbnails_strip(io, clip.string()); });
    ADD_FAILURE() << "strip without a duration";
  } catch (const InvalidValueFailure& e) {
    EXPECT_STREQ(e.what(), "Cannot generate thumbnail strip: video has no duration");
  }
  // The missing duration is noticed before FFmpeg is started.
  EXPECT_TRUE(fake.calls().empty());

  use_tools(fake.path().string(), SYSTEM_FFPROBE);
  const fs::path garbage = scratch() / "garbage.mov";
  vexmoor::testing::write_file(garbage, std::string(4096, 'x'));
  try {
    // A thumbnail survives a failed probe, so here the error comes from FFmpeg itself and carries
    // its own words.
    thumbnail({}, garbage);
    ADD_FAILURE() << "undecodable input";
  } catch (const RuntimeFailure& e) {
    const std::string message = e.what();
    EXPECT_EQ(message.rfind("Thumbnail generation failed: ", 0), 0u);
    EXPECT_NE(message.find("Invalid data found when processing input"), std::string::npos) << message;
  }

  use_tools((scratch() / "no-ffmpeg").string(), SYSTEM_FFPROBE);
  EXPECT_THROW(thumbnail(), FileNotFoundFailure);
}

}  // namespace
}  // namespace vexmoor::transcoder::test
