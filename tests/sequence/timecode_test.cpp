// Timecode arithmetic: SMPTE text of frame counts (drop-frame at the NTSC
// rates), header timecodes read back, the first picture's timecode and the
// names a movie gives its source.
#include <gtest/gtest.h>

#include <set>

#include "sequence/source_header.hpp"
#include "sequence/timecode.hpp"

namespace vexmoor::sequence::timecode_case {
namespace {

TEST(TimecodeTextTest, FrameCountsGiveSmpteText) {
  struct Case {
    std::int64_t frames;
    double fps;
    const char* text;
  };
  // At 29.97 each minute except every tenth skips two labels, so ten minutes hold 10 * 1800 - 9 *
  // 2 = 17982 frames and an hour holds six times that, 107892. At 59.94 four labels go, which is
  // why count 3600 reads ;04. The semicolon appears only at these rates.
  const Case cases[] = {
      {0, 24.0, "00:00:00:00"},          {1001, 24.0, "00:00:41:17"},
      {1001, 23.976, "00:00:41:17"},  // counted at 24, without drops
      {1001, 25.0, "00:00:40:01"},       {86399 * 24 + 23, 24.0, "23:59:59:23"},
      {86400 * 24, 24.0, "00:00:00:00"},  // a day wraps
      {-1, 24.0, "23:59:59:23"},         {1001, 29.97, "00:00:33;11"},
      {1799, 29.97, "00:00:59;29"},      {1800, 29.97, "00:01:00;02"},  // labels ;00 and ;01 skipped
      {17982, 29.97, "00:10:00;00"},                                    // every tenth minute keeps them
      {107892, 29.97, "01:00:00;00"},    {3599, 59.94, "00:00:59;59"},
      {3600, 59.94, "00:01:00;04"},      {215784, 59.94, "01:00:00;00"},
      {1001, 30.0, "00:00:33:11"},       {1001, 60.0, "00:00:16:41"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(timecode_text(c.frames, c.fps), c.text) << c.frames << " at " << c.fps;
  // The exact ratio and its rounded decimal must both be recognised, since settings may carry
  // either.
  EXPECT_TRUE(is_drop_frame_rate(30000.0 / 1001.0));
  EXPECT_TRUE(is_drop_frame_rate(59.94));
  for (const double fps : {23.976, 24.0, 25.0, 30.0, 47.952, 60.0})
    EXPECT_FALSE(is_drop_frame_rate(fps)) << fps;
}

// Reads fixed positions, so the text must be two-digit fields with one separator between them.
// Ranges are not checked, which lets tests build labels such as 00:00:00:24 that no rate of 24
// allows.
HeaderTimecode parse(const std::string& text) {
  HeaderTimecode tc;
  tc.hours = std::stoi(text.substr(0, 2));
  tc.minutes = std::stoi(text.substr(3, 2));
  tc.seconds = std::stoi(text.substr(6, 2));
  tc.frames = std::stoi(text.substr(9, 2));
  tc.drop_frame = text[8] == ';';
  return tc;
}

// Every count of the first twenty minutes: text and count agree both ways,
// labels only go up, and drop-frame never shows a label it skips.
TEST(TimecodeTextTest, DropFrameLabelsRoundTripAndSkipOnlyWhatTheyShould) {
  for (const double fps : {29.97, 59.94, 24.0}) {
    // Gives the two labels skipped at 29.97 and the four at 59.94, as a fifteenth of 30 and of 60.
    const int dropped = is_drop_frame_rate(fps) ? timecode_rate(fps) / 15 : 0;
    std::string previous;
    std::set<std::string> seen;
    for (std::int64_t frames = 0; frames < timecode_rate(fps) * 60 * 20; ++frames) {
      const std::string text = timecode_text(frames, fps);
      // All fields have fixed width, so comparing the strings compares the times. Strictly greater
      // also rules out a repeated label, and the empty start value is below any text.
      ASSERT_GT(text, previous) << frames << " at " << fps;
      ASSERT_EQ(timecode_frames(parse(text), fps), frames) << text << " at " << fps;
      const HeaderTimecode tc = parse(text);
      // Skipped labels can only fall in the first second of a minute that is not a multiple of
      // ten; elsewhere frames 00 and 01 are valid.
      if (tc.seconds == 0 && tc.minutes % 10 != 0) {
        ASSERT_GE(tc.frames, dropped) << text;
      }
      previous = text;
    }
  }
}

TEST(TimecodeTextTest, HeaderTimecodesOutsideTheRateAreNotRead) {
  EXPECT_EQ(timecode_frames(parse("01:00:00:00"), 24.0), 86400);
  EXPECT_EQ(timecode_frames(parse("00:00:00:24"), 24.0), std::nullopt);
  EXPECT_EQ(timecode_frames(parse("00:00:00:29"), 30.0), 29);
  EXPECT_EQ(timecode_frames(parse("00:60:00:00"), 24.0), std::nullopt);
  EXPECT_EQ(timecode_frames(parse("24:00:00:00"), 24.0), std::nullopt);
  // A label drop-frame skips counts as the next one; a header written
  // without drops keeps its labels.
  EXPECT_EQ(timecode_frames(parse("00:01:00;00"), 29.97), 1800);
  // Counted plainly this label is 60 * 30 + 2 = 1802; less the two skipped labels it is 1800,
  // whose own text ends in 02 again. The digits of the header therefore survive into the movie.
  EXPECT_EQ(timecode_frames(parse("00:01:00:02"), 29.97), 1800);
}

// Carries no source header, so a test that needs one sets it. The folder name sh010 differs from
// the prefix, which shows which of the two a name came from.
SequenceInfo shot_1001_to_1048() {
  SequenceInfo sequence;
  sequence.directory = "/shows/ab/sh010";
  sequence.prefix = "sh010_comp_v003.";
  sequence.suffix = ".exr";
  sequence.frame_range.first = 1001;
  sequence.frame_range.last = 1048;
  return sequence;
}

TEST(FirstPictureTimecodeTest, HeaderElseFrameNumberAndOneFrameEarlierWithASlate) {
  struct Case {
    const char* name;
    std::optional<SourceHeader> header;
    std::optional<std::int64_t> start_frame;
    double fps;
    bool slate;
    const char* movie_start;
  };
  const SourceHeader at_1001{1001, parse("01:00:00:00"), "A001"};
  // Frame 29 does not exist at 24 fps, so this header has to be passed over in favour of the frame
  // number.
  const SourceHeader beyond_rate{1001, parse("01:00:00:29"), std::nullopt};
  const SourceHeader reel_only{1001, std::nullopt, "A001"};
  // The header's timecode belongs to frame 1001, so starting at 1010 adds 9 frames. Without a
  // usable header the frame number itself is the count: 1010 at 24 fps is 42 seconds and 2 frames.
  // A slate takes one frame before the picture, moving 01:00:00:00 back to 00:59:59:23.
  const Case cases[] = {
      {"frame number", std::nullopt, std::nullopt, 24.0, false, "00:00:41:17"},
      {"frame number, later start", std::nullopt, 1010, 24.0, false, "00:00:42:02"},
      {"drop-frame rate", std::nullopt, std::nullopt, 29.97, false, "00:00:33;11"},
      {"header", at_1001, std::nullopt, 24.0, false, "01:00:00:00"},
      {"header of an earlier frame counts on", at_1001, 1010, 24.0, false, "01:00:00:09"},
      {"header at 25 fps", at_1001, std::nullopt, 25.0, false, "01:00:00:00"},
      {"header frames beyond the rate", beyond_rate, std::nullopt, 24.0, false, "00:00:41:17"},
      {"reel but no timecode", reel_only, std::nullopt, 24.0, false, "00:00:41:17"},
      {"slate", at_1001, std::nullopt, 24.0, true, "00:59:59:23"},
      {"slate on drop-frame", std::nullopt, std::nullopt, 29.97, true, "00:00:33;10"},
  };
  for (const Case& c : cases) {
    SequenceInfo sequence = shot_1001_to_1048();
    sequence.source_header = c.header;
    SequenceTranscodeSettings settings;
    settings.fps = c.fps;
    settings.start_frame = c.start_frame;
    // An empty slate is enough, because its presence alone shifts the start.
    if (c.slate) settings.slate = Slate{};
    EXPECT_EQ(movie_start_timecode(sequence, settings), c.movie_start) << c.name;
  }
  // A shot counted from 0 with a slate starts the day before.
  SequenceInfo from_zero = shot_1001_to_1048();
  from_zero.frame_range.first = 0;
  SequenceTranscodeSettings slate;
  slate.slate = Slate{};
  EXPECT_EQ(movie_start_timecode(from_zero, slate), "23:59:59:23");
  // The first picture's own count leaves the slate out and stays 0; only the movie start goes back
  // to -1, which wraps.
  EXPECT_EQ(first_picture_timecode_frames(from_zero, slate), 0);
}

TEST(FirstPictureTimecodeTest, DpxTimecodeWordsAreBcdWithTheDropFlagInTheFramesByte) {
  // Each hex digit is one decimal digit, hours in the highest byte and frames in the lowest, so
  // the word reads as 10:20:30:04.
  const auto word = dpx_timecode_of_word(0x10203004);
  ASSERT_TRUE(word);
  EXPECT_EQ(timecode_frames(*word, 24.0), timecode_frames(parse("10:20:30:04"), 24.0));
  EXPECT_FALSE(word->drop_frame);
  // In the frames byte 0x42, bit 0x40 is the drop flag and the rest is frame 2. The flag must be
  // removed before the digits are read, or the frames would come out as 42.
  const auto drop = dpx_timecode_of_word(0x01000042);
  ASSERT_TRUE(drop);
  EXPECT_TRUE(drop->drop_frame);
  EXPECT_EQ(drop->frames, 2);
  EXPECT_EQ(drop->hours, 1);
  EXPECT_EQ(dpx_timecode_of_word(0xFFFFFFFF), std::nullopt);  // unset
  EXPECT_EQ(dpx_timecode_of_word(0x0A000000), std::nullopt);  // not a decimal digit
}

TEST(FirstPictureTimecodeTest, ReelAndShotNamesComeFromTheFramesOrTheirFolder) {
  struct Case {
    const char* prefix;
    std::optional<std::string> reel;
    const char* shot;
    const char* expected_reel;
  };
  // Separators at the end of a prefix are dropped, while those inside it stay. A prefix with
  // nothing else left falls back to the folder name. An empty reel counts as not given, so the
  // shot name stands in for it.
  const Case cases[] = {
      {"sh010_comp_v003.", std::nullopt, "sh010_comp_v003", "sh010_comp_v003"},
      {"plate_", "A001C003", "plate", "A001C003"},
      {"", std::nullopt, "sh010", "sh010"},
      {"._", "", "sh010", "sh010"},
  };
  for (const Case& c : cases) {
    SequenceInfo sequence = shot_1001_to_1048();
    sequence.prefix = c.prefix;
    if (c.reel) sequence.source_header = SourceHeader{1001, std::nullopt, c.reel};
    EXPECT_EQ(sequence_name(sequence), c.shot) << c.prefix;
    EXPECT_EQ(reel_name(sequence), c.expected_reel) << c.prefix;
  }
}

}  // namespace
}  // namespace vexmoor::sequence::timecode_case
