// What editorial reads from a sequence movie besides its pictures, on real
// movies made from frames that carry their number: the timecode track and
// tags, keyframe spacing, and the slate before the first picture.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "sequence/detection.hpp"
#include "sequence/sequence_transcode.hpp"
#include "support/numbered_frames.hpp"
#include "support/temp_env.hpp"
#include "transcoder/process.hpp"
#include "transcoder/transcoder_test_support.hpp"

namespace vexmoor::sequence::review_movie_case {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using testing::NumberedFrames;
using transcoder::test::run_on_loop;
using transcoder::test::SYSTEM_FFMPEG;
using transcoder::test::SYSTEM_FFPROBE;

// Blocks until the tool has ended and throws on a non-zero exit, so the callers parse only the
// output of a run that succeeded.
std::string run_tool(std::vector<std::string> argv) {
  const auto result = run_on_loop([&](asio::io_context& io) {
    transcoder::ProcessOptions options;
    // Copied, not moved, because the error text below still reads argv.front().
    options.argv = argv;
    return transcoder::run_process(io, std::move(options));
  });
  if (result.exit_code != 0) throw std::runtime_error(argv.front() + " failed: " + result.stderr_text);
  return result.stdout_text;
}

// The movie's streams and container tags as ffprobe reads them.
Json probe(const fs::path& movie) {
  return Json::parse(run_tool({SYSTEM_FFPROBE, "-v", "error", "-show_entries",
                               "stream=codec_type,codec_tag_string:stream_tags:format_tags", "-of", "json",
                               movie.string()}));
}

// The tags of the movie's timecode track; null when it has none.
Json timecode_track_tags(const Json& probed) {
  // A timecode track without tags gives an empty object and a missing track gives null, so a
  // caller can tell the two apart with is_object().
  for (const Json& stream : probed["streams"])
    if (stream.value("codec_tag_string", "") == "tmcd") return stream.value("tags", Json::object());
  return nullptr;
}

// Whether each video frame is a keyframe, in presentation order.
std::vector<bool> keyframes(const fs::path& movie) {
  const std::string reply = run_tool({SYSTEM_FFPROBE, "-v", "error", "-select_streams", "v:0",
                                      "-show_entries", "frame=key_frame", "-of", "csv=p=0", movie.string()});
  std::vector<bool> flags;
  std::istringstream lines(reply);
  for (std::string line; std::getline(lines, line);)
    if (!line.empty()) flags.push_back(line.front() == '1');
  return flags;
}

// Bright pixels (luma above mid-grey) of the movie's first frame.
std::size_t bright_pixels_of_first_frame(const fs::path& movie) {
  // Raw "gray" output is one byte per pixel with no header, so counting bytes counts pixels.
  const std::string luma = run_tool({SYSTEM_FFMPEG, "-v", "error", "-i", movie.string(), "-frames:v", "1",
                                     "-f", "rawvideo", "-pix_fmt", "gray", "pipe:1"});
  // The cast matters where char is signed: a luma of 200 would read as -56 and never count as
  // bright.
  return static_cast<std::size_t>(
      std::count_if(luma.begin(), luma.end(), [](char c) { return static_cast<unsigned char>(c) > 128; }));
}

class ReviewMovieTest : public transcoder::test::ToolSettingsTest {
 protected:
  ReviewMovieTest() { use_tools(SYSTEM_FFMPEG, SYSTEM_FFPROBE); }

  // The result is detected but not yet probed; transcode() does that. Each caller needs a folder
  // name of its own, so that detection meets one sequence only.
  SequenceInfo frames(const NumberedFrames& spec, const std::string& folder_name) {
    const fs::path folder = scratch() / folder_name;
    testing::write_numbered_frames(folder, spec);
    auto found = detect_sequence(folder);
    if (!found) throw std::runtime_error("no sequence made");
    return *found;
  }
  // Takes the sequence by value because probing works on it, which lets a test pass one const
  // sequence to several transcodes. The coroutine refers to this function's parameters, so the
  // loop has to finish it before the function returns.
  fs::path transcode(SequenceInfo sequence, const SequenceTranscodeSettings& settings) {
    return run_on_loop([&](asio::io_context& io) -> Task<std::string> {
      co_await probe_sequence(io, sequence);
      co_return co_await transcode_image_sequence(io, sequence, settings);
    });
  }
};

// Without a header timecode, the expected value is the frame number counted at the frame rate:
// 1001 at 24 fps is 41 * 24 = 984 frames plus 17, so 00:00:41:17. At 29.97 it is 33 * 30 = 990
// plus 11, so 00:00:33;11, as drop-frame skips no labels in the first minute. A header timecode
// wins over the number, and a reel name in the header wins over the one taken from the file name.
TEST_F(ReviewMovieTest, MoviesCarryTheFirstPicturesTimecodeFrameAndReel) {
  struct Case {
    const char* name;
    NumberedFrames frames;
    double fps;
    std::optional<std::int64_t> start_frame;
    const char* container;
    const char* timecode;
    const char* first_frame;
    const char* reel;
  };
  NumberedFrames png;
  png.pattern = "plate_v002.%04d.png";
  png.last = 1012;
  NumberedFrames exr = png;
  exr.pattern = "comp.%04d.exr";
  // Frame 1001 carries :00, so a movie started at 1005 must show 01:00:00:04. That proves the
  // header is read from the first frame used, not the first in the folder.
  exr.header_timecode = [](std::int64_t n) { return fmt::format("01:00:00:{:02}", n - 1001); };
  exr.exr_strings = {{"reelName", "A001C003"}};
  NumberedFrames dpx = png;
  dpx.pattern = "scan.%04d.dpx";
  dpx.last = 1006;
  dpx.header_timecode = [](std::int64_t n) { return fmt::format("10:00:00:{:02}", n - 1001); };
  dpx.dpx_input_device = "CAM_B";
  NumberedFrames dpx_drop = dpx;
  // Drop-frame counting skips the labels ;00 and ;01 at the start of minute one, so the first
  // frame has to carry ;02.
  dpx_drop.header_timecode = [](std::int64_t n) { return fmt::format("00:01:00;{:02}", n - 1001 + 2); };
  // With no input device in the header, the reel is expected to fall back to "scan" from the file
  // name.
  dpx_drop.dpx_input_device.clear();
  const Case cases[] = {
      {"frame number at 24 fps", png, 24.0, std::nullopt, "mp4", "00:00:41:17", "1001", "plate_v002"},
      {"frame number, drop-frame, QuickTime", png, 29.97, std::nullopt, "mov", "00:00:33;11", "1001",
       "plate_v002"},
      {"EXR header of the first frame read", exr, 24.0, 1005, "mp4", "01:00:00:04", "1005", "A001C003"},
      {"DPX television header", dpx, 25.0, std::nullopt, "mov", "10:00:00:00", "1001", "CAM_B"},
      {"DPX drop-frame timecode", dpx_drop, 29.97, std::nullopt, "mp4", "00:01:00;02", "1001", "scan"},
  };
  int made = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Numbered folders keep the cases apart; both DPX cases use the same file names.
    const SequenceInfo sequence = frames(c.frames, fmt::format("shot{}", ++made));
    SequenceTranscodeSettings settings;
    settings.fps = c.fps;
    settings.start_frame = c.start_frame;
    settings.container = c.container;
    const fs::path movie = transcode(sequence, settings);
    const Json probed = probe(movie);
    const Json tags = probed["format"].value("tags", Json::object());
    EXPECT_EQ(tags.value("timecode", ""), c.timecode);
    EXPECT_EQ(tags.value("first_frame", ""), c.first_frame);
    EXPECT_EQ(tags.value("reel_name", ""), c.reel);
    const Json track = timecode_track_tags(probed);
    // Stops here when there is no track, since value() throws on a JSON null.
    ASSERT_TRUE(track.is_object()) << probed.dump();
    EXPECT_EQ(track.value("timecode", ""), c.timecode);
    // QuickTime names the reel in the timecode track itself.
    if (std::string(c.container) == "mov") {
      EXPECT_EQ(track.value("reel_name", ""), c.reel);
    }
    // Both ends count: starting at 1005 and ending at 1012 gives 8 pictures.
    const auto pictures = c.frames.last - c.start_frame.value_or(c.frames.first) + 1;
    EXPECT_EQ(testing::read_movie_numbers(movie).size(), static_cast<std::size_t>(pictures));
  }
}

TEST_F(ReviewMovieTest, KeyframesComeAtLeastEverySecondOrAsOftenAsAsked) {
  struct Case {
    const char* codec;
    double fps;
    std::optional<int> interval;
    std::size_t longest_gap;  // frames from one keyframe to the next, at most
  };
  // With no interval asked for, the longest gap is one second of frames, 24 or 25. An interval of
  // 1 makes each frame a keyframe.
  const Case cases[] = {
      {"h264", 24.0, std::nullopt, 24},
      {"h264", 25.0, std::nullopt, 25},
      {"h264", 24.0, 1, 1},
      {"h265", 24.0, std::nullopt, 24},
      {"h265", 24.0, 6, 6},
  };
  NumberedFrames spec;
  spec.last = 1072;  // three seconds at 24 fps: the encoders' own interval is ten
  const SequenceInfo sequence = frames(spec, "plate");
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} at {} fps, interval {}", c.codec, c.fps, c.interval.value_or(0)));
    SequenceTranscodeSettings settings;
    settings.codec = c.codec;
    settings.fps = c.fps;
    settings.keyframe_interval = c.interval;
    const fs::path movie = transcode(sequence, settings);
    const std::vector<bool> key = keyframes(movie);
    // Numbers 1001 to 1072 make 72 frames. Both checks stop the test, because front() needs a
    // non-empty list and the gaps are measured from a keyframe at index 0.
    ASSERT_EQ(key.size(), 72u);
    ASSERT_TRUE(key.front());
    std::size_t last_key = 0;
    for (std::size_t i = 1; i < key.size(); ++i) {
      if (!key[i]) continue;
      EXPECT_LE(i - last_key, c.longest_gap) << "keyframe at " << i;
      last_key = i;
    }
    // The stretch after the last keyframe counts too. Without this, a movie whose only keyframe is
    // the first would pass, as the loop would find no gap to measure; here it gives 72 - 0 = 72
    // and fails.
    EXPECT_LE(key.size() - last_key, c.longest_gap);
    fs::remove(movie);
  }
}

// The slate takes the movie's first frame, so the timecode starts one frame before picture 1001,
// at 00:00:41:16 instead of :17, while the first_frame tag still names 1001. The sound has to move
// back by the same frame.
TEST_F(ReviewMovieTest, SlateComesBeforeTheFirstPictureOneFrameEarlierWithTheSoundInStep) {
  struct Case {
    const char* name;
    const char* pattern;
    bool audio;
    std::optional<std::int64_t> end_frame;
  };
  const Case cases[] = {
      {"PNG with audio and an end frame", "plate.%04d.png", true, 1010},
      {"EXR decoded by the service", "comp.%04d.exr", false, std::nullopt},
  };
  int made = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NumberedFrames spec;
    spec.pattern = c.pattern;
    spec.last = 1012;
    const fs::path folder = scratch() / fmt::format("slated{}", ++made);
    testing::write_numbered_frames(folder, spec);
    // The click sits on frame 1001.
    if (c.audio) testing::write_click_wav(folder / "mix.wav", 1.0, 0.0);
    // No setting names mix.wav, so it has to be in the folder before the sequence is detected and
    // transcoded.
    SequenceInfo sequence = *detect_sequence(folder);
    SequenceTranscodeSettings settings;
    settings.end_frame = c.end_frame;
    settings.slate = Slate{std::string("sh010"),
                           std::string("v002"),
                           std::string("Ana"),
                           std::nullopt,
                           {"first pass", "temp sky"}};
    const fs::path movie = transcode(sequence, settings);

    const std::int64_t last = c.end_frame.value_or(spec.last);
    // For the PNG case this is one empty entry and then 1001 to 1010, 11 in all. The end frame
    // limits the pictures and the slate comes on top.
    std::vector<std::optional<std::int64_t>> expected{std::nullopt};  // the slate reads as no number
    for (std::int64_t n = spec.first; n <= last; ++n) expected.push_back(n);
    EXPECT_EQ(testing::read_movie_numbers(movie), expected);
    // A plain black frame would also read as no number, so this tells a drawn slate from an empty
    // one.
    EXPECT_GT(bright_pixels_of_first_frame(movie), 100u) << "nothing drawn on the slate";

    const Json tags = probe(movie)["format"].value("tags", Json::object());
    EXPECT_EQ(tags.value("timecode", ""), "00:00:41:16");
    EXPECT_EQ(tags.value("first_frame", ""), "1001");
    if (c.audio) {
      const auto click = testing::movie_click_time(movie);
      ASSERT_TRUE(click);
      // The tolerance is about 21 ms and a frame lasts about 42 ms, so a click left at 0 would
      // fail.
      EXPECT_NEAR(*click, 1.0 / 24.0, 1024.0 / 48000.0);  // within one AAC frame of the first picture
    }
  }
}

}  // namespace
}  // namespace vexmoor::sequence::review_movie_case
