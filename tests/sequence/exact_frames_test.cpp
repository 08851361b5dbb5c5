// Movies that keep every source frame where editorial expects it: frames
// that carry their own number are transcoded by the real pipeline and read
// back from the movie. Frame k of the movie must be source frame first+k
// (none doubled, none dropped, none hidden), presented at k / fps from a
// first time stamp of 0 with no edit list that skips the encoder's
// reordering delay, and the audio's click on a chosen frame must land on
// that frame within one audio frame, at the usual rates, for each codec
// and for PNG, DPX and EXR frames.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "sequence/detection.hpp"
#include "sequence/sequence_transcode.hpp"
#include "support/movie_boxes.hpp"
#include "support/numbered_frames.hpp"
#include "transcoder/transcoder_test_support.hpp"

namespace vexmoor::sequence::exact_frames_case {
namespace {

namespace fs = std::filesystem;
using testing::NumberedFrames;
using transcoder::test::run_on_loop;
using transcoder::test::SYSTEM_FFMPEG;
using transcoder::test::SYSTEM_FFPROBE;

constexpr std::int64_t FIRST = 1001;
constexpr std::int64_t LAST = 1048;
// AAC and Opus code audio in frames of 1024 and 960 samples at 48 kHz.
constexpr double AUDIO_FRAME = 1024.0 / 48000.0;

class ExactFramesTest : public transcoder::test::ToolSettingsTest {
 protected:
  ExactFramesTest() { use_tools(SYSTEM_FFMPEG, SYSTEM_FFPROBE); }

  // Numbered frames in a fresh folder, with a click at `click_frame` in a
  // WAV of `audio_seconds` beside them (no WAV when 0), detected and probed.
  SequenceInfo shot(const NumberedFrames& frames, double audio_seconds = 0.0, double fps = 24.0,
                    std::int64_t click_frame = FIRST) {
    const fs::path folder = scratch() / fmt::format("shot{}", next_folder_++);
    testing::write_numbered_frames(folder, frames);
    if (audio_seconds > 0.0)
      testing::write_click_wav(folder / "mix.wav", audio_seconds,
                               static_cast<double>(click_frame - frames.first) / fps);
    std::optional<SequenceInfo> found = detect_sequence(folder);
    if (!found) throw std::runtime_error("no sequence in " + folder.string());
    run_on_loop([&](asio::io_context& io) { return probe_sequence(io, *found); });
    return *found;
  }
  fs::path transcode(const SequenceInfo& sequence, const SequenceTranscodeSettings& settings) {
    return run_on_loop([&](asio::io_context& io) {
      return transcode_image_sequence(io, sequence, settings, std::nullopt, {}, {});
    });
  }

 private:
  int next_folder_ = 0;
};

std::vector<std::optional<std::int64_t>> numbers_from(std::int64_t first, std::int64_t last) {
  std::vector<std::optional<std::int64_t>> numbers;
  for (std::int64_t n = first; n <= last; ++n) numbers.emplace_back(n);
  return numbers;
}

// Frame k is shown from k / fps: the first at exactly 0, or up to
// `start_slack` seconds later.
void expect_frame_times(const fs::path& movie, std::size_t count, double fps, double start_slack = 0.0) {
  const std::vector<double> times = testing::movie_frame_times(movie);
  ASSERT_EQ(times.size(), count);
  EXPECT_GE(times.front(), 0.0);
  EXPECT_LE(times.front(), start_slack);
  for (std::size_t k = 0; k < times.size(); ++k)
    EXPECT_NEAR(times[k], static_cast<double>(k) / fps, 0.25 / fps) << "frame " << k;
}

// The video track presents its first sample at 0 by its own sample times:
// no edit list that starts the picture later in the media, no empty edit.
void expect_no_hidden_pre_roll(const fs::path& movie) {
  const auto tracks = testing::read_movie_tracks(movie);
  const auto video =
      std::find_if(tracks.begin(), tracks.end(), [](const auto& t) { return t.handler == "vide"; });
  ASSERT_NE(video, tracks.end());
  ASSERT_FALSE(video->sample_times.empty());
  EXPECT_EQ(*std::min_element(video->sample_times.begin(), video->sample_times.end()), 0);
  for (const testing::MovieEdit& edit : video->edits)
    EXPECT_EQ(edit.media_time, 0) << "edit of " << edit.duration;
  EXPECT_LE(video->edits.size(), 1u);
}

// The click lands at `expected` seconds, and the sound ends with the
// picture.
void expect_audio_in_step(const fs::path& movie, double expected, double picture_seconds) {
  const testing::MovieAudio audio = testing::read_movie_audio(movie);
  ASSERT_TRUE(audio.click.has_value()) << "no click in the movie's audio";
  EXPECT_NEAR(*audio.click, expected, AUDIO_FRAME);
  EXPECT_NEAR(audio.end, picture_seconds, AUDIO_FRAME);
}

TEST_F(ExactFramesTest, EveryRateKeepsEveryFrameInItsPlace) {
  struct Case {
    double fps;
    double audio_seconds;  // 0: no audio
  };
  // Audio longer and shorter than the 48 frames.
  const Case cases[] = {{23.976, 0.0}, {23.976, 3.0}, {24.0, 0.0},  {24.0, 1.0}, {25.0, 0.0},
                        {25.0, 2.5},   {29.97, 0.0},  {29.97, 3.0}, {60.0, 0.0}, {60.0, 0.5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} fps, audio {} s", c.fps, c.audio_seconds));
    const SequenceInfo sequence = shot({}, c.audio_seconds, c.fps);
    SequenceTranscodeSettings settings;
    settings.fps = c.fps;
    const fs::path movie = transcode(sequence, settings);
    EXPECT_EQ(testing::read_movie_numbers(movie), numbers_from(FIRST, LAST));
    expect_frame_times(movie, LAST - FIRST + 1, c.fps);
    expect_no_hidden_pre_roll(movie);
    if (c.audio_seconds > 0.0)
      expect_audio_in_step(movie, 0.0, static_cast<double>(LAST - FIRST + 1) / c.fps);
  }
}

TEST_F(ExactFramesTest, AudioFollowsTheFirstFrameRead) {
  struct Case {
    std::optional<std::int64_t> start, end;
    double audio_offset;
    std::int64_t click_frame;  // in the source's numbering, the audio starting on frame 1001
    double expected_click;     // seconds into the movie
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, 0.0, 1001, 0.0},
      {1011, std::nullopt, 0.0, 1011, 0.0},
      {1011, 1040, 0.0, 1020, 9.0 / 24},
      {std::nullopt, std::nullopt, 0.5, 1001, 0.5},
      // Ten frames skipped and the sound pulled 6 frames earlier: frame 1017's click starts the movie.
      {1011, std::nullopt, -0.25, 1017, 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("start {} end {} offset {}", c.start.value_or(FIRST), c.end.value_or(LAST),
                             c.audio_offset));
    const SequenceInfo sequence = shot({}, 3.0, 24.0, c.click_frame);
    SequenceTranscodeSettings settings;
    settings.start_frame = c.start;
    settings.end_frame = c.end;
    settings.audio_offset = c.audio_offset;
    const fs::path movie = transcode(sequence, settings);
    const std::int64_t first = c.start.value_or(FIRST), last = c.end.value_or(LAST);
    EXPECT_EQ(testing::read_movie_numbers(movie), numbers_from(first, last));
    expect_no_hidden_pre_roll(movie);
    expect_audio_in_step(movie, c.expected_click, static_cast<double>(last - first + 1) / 24.0);
  }
}

TEST_F(ExactFramesTest, EachCodecAndFrameFormatKeepsEveryFrame) {
  struct Case {
    const char* pattern;
    const char* codec;
    const char* container;
  };
  const Case cases[] = {
      {"shot.%04d.png", "h265", "mp4"},      {"shot.%04d.png", "h264", "mov"},
      {"shot.%04d.png", "prores_hq", "mp4"}, {"shot.%04d.png", "dnxhd", "mp4"},
      {"shot.%04d.png", "vp9", "webm"},      {"shot.%04d.exr", "h264", "mp4"},
      {"shot.%04d.dpx", "h264", "mp4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} {} {}", c.pattern, c.codec, c.container));
    NumberedFrames frames;
    frames.pattern = c.pattern;
    const SequenceInfo sequence = shot(frames, 1.5);
    SequenceTranscodeSettings settings;
    settings.codec = c.codec;
    settings.container = c.container;
    const fs::path movie = transcode(sequence, settings);
    EXPECT_EQ(testing::read_movie_numbers(movie), numbers_from(FIRST, LAST));
    // FFmpeg's WebM muxer moves every stream later by the Opus encoder's
    // delay (6.5 ms, a sixth of a frame) rather than store a negative start.
    const bool webm = movie.extension() == ".webm";
    expect_frame_times(movie, LAST - FIRST + 1, 24.0, webm ? 0.007 : 0.0);
    if (!webm) expect_no_hidden_pre_roll(movie);
    expect_audio_in_step(movie, 0.0, 2.0);
  }
}

}  // namespace
}  // namespace vexmoor::sequence::exact_frames_case
