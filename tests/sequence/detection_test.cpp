// Sequence detection: splitting names, gathering siblings, gaps and padding,
// folder searches, audio beside the frames and the JSON form, on small
// folders made at test time.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "sequence/detection.hpp"
#include "support/temp_env.hpp"
#include "transcoder/transcoder_test_support.hpp"

namespace vexmoor::sequence {
namespace {

namespace fs = std::filesystem;
using Numbers = std::vector<std::int64_t>;

// `format` must hold exactly one int conversion: "shot.%04d.exr" with 7 gives "shot.0007.exr".
// snprintf cuts longer names at 255 characters instead of overrunning the buffer.
std::string frame_file(const char* format, int number) {
  char name[256];
  std::snprintf(name, sizeof name, format, number);
  return name;
}

TEST(ParseFrameNumberTest, SplitsNamesAroundTheLastDigitRun) {
  struct Case {
    const char* name;
    std::optional<FrameName> expected;
  };
  // Builds the expected result in the order prefix, number, padding, text after the number,
  // lower-case extension, extension as written.
  const auto frame = [](std::string prefix, std::int64_t number, int padding, std::string post,
                        std::string ext, std::string written) {
    return std::optional<FrameName>(FrameName{prefix, number, padding, post, ext, written});
  };
  // In "plate_v3.00421.dpx" the last digit run is 00421, so the 3 stays in the prefix and the
  // padding is 5, the count of digits including zeros. Text after the number is kept apart, as
  // "_final" is. Eighteen digits still fit a 64-bit integer whatever they are; nineteen may not. A
  // number alone is not enough: "notes_01.txt" has one, but not the extension of a frame.
  const Case cases[] = {
      {"plate_v3.00421.dpx", frame("plate_v3.", 421, 5, "", ".dpx", ".dpx")},
      {"comp.0100_final.PNG", frame("comp.", 100, 4, "_final", ".png", ".PNG")},
      {"0007.tif", frame("", 7, 4, "", ".tif", ".tif")},
      {"v2_shot.exr", frame("v", 2, 1, "_shot", ".exr", ".exr")},
      {"SHOT.0001.Exr", frame("SHOT.", 1, 4, "", ".exr", ".Exr")},
      {".0042.exr", frame(".", 42, 4, "", ".exr", ".exr")},
      {"a.123456789012345678.exr", frame("a.", 123456789012345678, 18, "", ".exr", ".exr")},
      {"a b%.0100 (copy).jpeg", frame("a b%.", 100, 4, " (copy)", ".jpeg", ".jpeg")},
      {"a.1234567890123456789.exr", std::nullopt},  // 19 digits: too long for a frame number
      {"cover.jpg", std::nullopt},
      {"notes_01.txt", std::nullopt},
      {".exr", std::nullopt},   // a leading dot opens no extension
      {"0001", std::nullopt},   // no extension
      {"0001.", std::nullopt},  // a trailing dot opens none either
      {"0001.exr.bak", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<FrameName> got = parse_frame_number(c.name);
    // Fatal, so that the field checks below never read an empty optional.
    ASSERT_EQ(got.has_value(), c.expected.has_value());
    if (!got) continue;
    EXPECT_EQ(got->prefix, c.expected->prefix);
    EXPECT_EQ(got->number, c.expected->number);
    EXPECT_EQ(got->padding, c.expected->padding);
    EXPECT_EQ(got->post, c.expected->post);
    EXPECT_EQ(got->extension, c.expected->extension);
    EXPECT_EQ(got->extension_as_written, c.expected->extension_as_written);
  }
}

// Builds small folders of frames for the tests. Most files are empty or hold a few letters, which
// is enough because detection is checked here on names, sizes and file types.
class SequenceDetectionTest : public ::testing::Test {
 protected:
  fs::path dir() const { return temp_.path(); }

  // Creates or overwrites a file in the test's folder. The length of `bytes` matters where a test
  // checks total or track sizes.
  fs::path touch(const std::string& name, const std::string& bytes = "") const {
    vexmoor::testing::write_file(dir() / name, bytes);
    return dir() / name;
  }

  // A file for each number in [first, last] except `skip`, named by the
  // printf-style `format` ("shot.%04d.exr").
  void frames(const char* format, int first, int last, const std::set<int>& skip = {},
              const std::string& bytes = "") const {
    // Both ends are included, so 1001 to 1100 makes 100 files before `skip` is applied.
    for (int n = first; n <= last; ++n) {
      if (skip.count(n) == 0) touch(frame_file(format, n), bytes);
    }
  }

  // As a string, since that is how SequenceInfo holds its paths.
  std::string at(const std::string& name) const { return (dir() / name).string(); }

 private:
  vexmoor::testing::TempDir temp_;
};

TEST_F(SequenceDetectionTest, GapInAPaddedLinearSequence) {
  frames("shot.%04d.exr", 1001, 1100, {1050}, "abc");
  // Shares the prefix "shot." but must not be counted, neither as a frame nor in the total size.
  touch("shot.notes.txt");

  // The folder, the first frame and one from the middle must all give the same sequence: the file
  // named serves only to find its siblings.
  for (const fs::path& start : {dir(), dir() / "shot.1001.exr", dir() / "shot.1077.exr"}) {
    SCOPED_TRACE(start.string());
    const std::optional<SequenceInfo> seq = detect_sequence(start);
    ASSERT_TRUE(seq);
    EXPECT_EQ(seq->directory, dir().string());
    EXPECT_EQ(seq->prefix, "shot.");
    EXPECT_EQ(seq->suffix, ".exr");
    EXPECT_EQ(seq->pattern, "shot.%04d.exr");
    EXPECT_EQ(seq->pattern_abs, at("shot.%04d.exr"));
    EXPECT_EQ(seq->ffmpeg_input(), seq->pattern_abs);
    EXPECT_EQ(seq->padding, 4);
    const FrameRange& range = seq->frame_range;
    EXPECT_EQ(range.first, 1001);
    EXPECT_EQ(range.last, 1100);
    EXPECT_EQ(range.count, 99);
    // Counted from the range, 1100 - 1001 + 1 = 100, whereas `count` is the 99 files found.
    EXPECT_EQ(range.expected_count(), 100);
    EXPECT_EQ(range.missing, Numbers{1050});
    EXPECT_EQ(range.missing_count, 1);
    EXPECT_TRUE(range.has_gaps());
    // One of 100 expected frames is missing, which gives 1.0 percent.
    EXPECT_DOUBLE_EQ(range.missing_percentage(), 1.0);
    EXPECT_EQ(range.padding, 4);
    EXPECT_EQ(seq->color_space, "linear");
    EXPECT_TRUE(seq->is_linear);
    EXPECT_FALSE(seq->is_log);
    EXPECT_EQ(seq->total_size, 99 * 3);
    EXPECT_EQ(seq->sample_path, at("shot.1001.exr"));
    // The files hold "abc" and no image, so these are the values a sequence has when no picture
    // data has told it otherwise.
    EXPECT_EQ(seq->width, 0);
    EXPECT_EQ(seq->bit_depth, 8);
    ASSERT_EQ(seq->frames.size(), 99u);
    // Index 48 is 1001 + 48 = 1049. The missing 1050 takes no slot, so index 49 already holds
    // 1051.
    EXPECT_EQ(seq->frames[48].number, 1049);
    EXPECT_EQ(seq->frames[49].number, 1051);
    EXPECT_EQ(seq->frames[49].path, at("shot.1051.exr"));
  }
}

TEST_F(SequenceDetectionTest, PaddingFollowsTheFirstAndLastNameLengths) {
  struct Case {
    const char* format;
    int first;
    int last;
    const char* start;  // file detection starts from; the folder otherwise
    const char* pattern;
    int padding;
  };
  // A leading zero in the first name fixes the width: f08 to f100 keeps %02d. Without one, names
  // of equal length also give a fixed width (f1 to f9 is %01d), and names of different lengths
  // give a plain %d. In that last case the padding reported is the digit count of the last frame,
  // so 1 to 120 gives 3.
  const Case cases[] = {
      {"f%d.png", 1, 120, nullptr, "f%d.png", 3},
      {"f%d.png", 1, 9, nullptr, "f%01d.png", 1},
      {"f%d.png", 8, 12, "f12.png", "f%d.png", 2},
      {"f%03d.png", 998, 1002, nullptr, "f%d.png", 4},    // f998 then f1002: lengths differ
      {"f%02d.png", 8, 100, nullptr, "f%02d.png", 2},     // f08 ... f100: padded numbers that outgrow it
      {"f%04d.exr", 9998, 10001, nullptr, "f%d.exr", 5},  // no leading zero anywhere
      {"f%06d.dpx", 7, 9, "f000008.dpx", "f%06d.dpx", 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format + std::string(" ") + std::to_string(c.last));
    // A folder for each case, because all the names start with "f" and leftovers would join the
    // next sequence.
    vexmoor::testing::TempDir folder;
    for (int n = c.first; n <= c.last; ++n)
      vexmoor::testing::write_file(folder.path() / frame_file(c.format, n), "");
    // Starting from a frame or from the folder must lead to the same pattern.
    const auto seq = detect_sequence(c.start ? folder.path() / c.start : folder.path());
    ASSERT_TRUE(seq);
    EXPECT_EQ(seq->pattern, c.pattern);
    EXPECT_EQ(seq->padding, c.padding);
    EXPECT_EQ(seq->frame_range.padding, c.padding);
    EXPECT_EQ(seq->frame_range.count, c.last - c.first + 1);
    EXPECT_FALSE(seq->frame_range.has_gaps());
  }
}

TEST_F(SequenceDetectionTest, LoneFrameCountsOnlyWhenNamedDirectly) {
  touch("still.0001.png", "12345");
  touch("cover.jpg");
  // Naming the file is taken as a request for this very frame, so one is enough. The folder
  // searches further down need at least two frames that belong together.
  const auto seq = detect_sequence(dir() / "still.0001.png");
  ASSERT_TRUE(seq);
  EXPECT_EQ(seq->frame_range.count, 1);
  EXPECT_EQ(seq->frame_range.first, 1);
  EXPECT_EQ(seq->frame_range.last, 1);
  EXPECT_TRUE(seq->frame_range.missing.empty());
  EXPECT_EQ(seq->pattern, "still.%04d.png");
  EXPECT_EQ(seq->color_space, "srgb");
  EXPECT_EQ(seq->total_size, 5);
  EXPECT_FALSE(detect_sequence(dir()));
  EXPECT_TRUE(detect_all_sequences(dir()).empty());
  // A file that is not a frame gives nothing either.
  EXPECT_FALSE(detect_sequence(dir() / "cover.jpg"));
}

TEST_F(SequenceDetectionTest, FolderSearchTakesTheFirstNameAllSearchTakesEveryKey) {
  frames("depth.%04d.exr", 1, 10);
  frames("beauty.%04d.exr", 1, 10);
  touch("alpha.0001.png");  // sorts first but has no sibling
  // Same prefix and numbers as the .exr frames; the extension alone makes it a sequence of its
  // own.
  frames("beauty.%04d.dpx", 1, 2);

  const auto first = detect_sequence(dir());
  ASSERT_TRUE(first);
  // "beauty.0001.dpx" sorts before "beauty.0001.exr". The name decides, not the length: the chosen
  // sequence has two frames and the others ten.
  EXPECT_EQ(first->pattern, "beauty.%04d.dpx");
  EXPECT_EQ(first->color_space, "log");
  EXPECT_TRUE(first->is_log);

  const std::vector<SequenceInfo> all = detect_all_sequences(dir());
  // Three and not four, since the lone alpha.0001.png is left out here as well.
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].pattern, "beauty.%04d.dpx");
  EXPECT_EQ(all[1].pattern, "beauty.%04d.exr");
  EXPECT_EQ(all[2].pattern, "depth.%04d.exr");
  EXPECT_EQ(all[2].frame_range.count, 10);

  // A named file overrides the name order and leads to its own sequence; the sample is still that
  // sequence's first frame.
  const auto depth = detect_sequence(dir() / "depth.0005.exr");
  ASSERT_TRUE(depth);
  EXPECT_EQ(depth->pattern, "depth.%04d.exr");
  EXPECT_EQ(depth->sample_path, at("depth.0001.exr"));
}

TEST_F(SequenceDetectionTest, SiblingsShareTheTextAroundTheNumber) {
  frames("comp.%04d_final.png", 100, 103);
  frames("comp.%04d_other.png", 100, 101);
  // The version number belongs to the prefix, because only the last digit run counts as the frame
  // number. v2 and v3 therefore stay apart.
  frames("shot_v2.%04d.exr", 1, 3);
  frames("shot_v3.%04d.exr", 1, 2);
  // Would be the next frame if the check looked only at how the name begins; the count of 4 below
  // shows that it is left out.
  touch("comp.0104_final.png.bak");

  const auto final_pass = detect_sequence(dir() / "comp.0102_final.png");
  ASSERT_TRUE(final_pass);
  EXPECT_EQ(final_pass->pattern, "comp.%04d_final.png");
  EXPECT_EQ(final_pass->frame_range.count, 4);
  const auto v2 = detect_sequence(dir() / "shot_v2.0002.exr");
  ASSERT_TRUE(v2);
  EXPECT_EQ(v2->prefix, "shot_v2.");
  EXPECT_EQ(v2->frame_range.count, 3);
  EXPECT_EQ(detect_all_sequences(dir()).size(), 4u);
}

TEST_F(SequenceDetectionTest, OnlyRegularFilesAndLinksToThemAreFrames) {
#ifdef _WIN32
  GTEST_SKIP() << "making symbolic links needs a privilege on Windows";
#endif
  frames("f.%04d.png", 1, 2, {}, "xy");
  // A folder, a link to a file and a link to nothing, all with valid frame names. Only the link to
  // a file may count.
  fs::create_directory(dir() / "f.0003.png");
  fs::create_symlink(dir() / "f.0001.png", dir() / "f.0004.png");
  fs::create_symlink(dir() / "gone.png", dir() / "f.0005.png");
  const auto seq = detect_sequence(dir());
  ASSERT_TRUE(seq);
  EXPECT_EQ(seq->frame_range.count, 3);
  // The folder leaves a gap at 3. The dead link at 5 does not extend the range, so 5 is not
  // reported as missing.
  EXPECT_EQ(seq->frame_range.missing, Numbers{3});
  // Three frames of two bytes: the link counts with the size of the file it points to.
  EXPECT_EQ(seq->total_size, 6);
  EXPECT_EQ(seq->frames.back().path, at("f.0004.png"));  // the link's own path, not its target
}

TEST_F(SequenceDetectionTest, SameNumberInTwoPaddingsCountsTwice) {
  touch("f1.png");
  touch("f0001.png");
  touch("f2.png");
  const auto seq = detect_sequence(dir() / "f2.png");
  ASSERT_TRUE(seq);
  // Three files, but the range 1 to 2 expects two. More files than numbers must not be taken for a
  // gap.
  EXPECT_EQ(seq->frame_range.count, 3);
  EXPECT_EQ(seq->frame_range.expected_count(), 2);
  EXPECT_FALSE(seq->frame_range.has_gaps());
  // Equal numbers keep name order; the first frame's name is longer than the last's.
  EXPECT_EQ(seq->sample_path, at("f0001.png"));
  // In name order '0' comes before '1', so f0001.png precedes f1.png.
  EXPECT_EQ(seq->frames[1].path, at("f1.png"));
  // The first name has four digits and the last one, so no fixed width fits both. The padding is
  // again that of the last frame.
  EXPECT_EQ(seq->pattern, "f%d.png");
  EXPECT_EQ(seq->padding, 1);
}

TEST_F(SequenceDetectionTest, ManyMissingFramesAreListedFiftyInTheJson) {
  touch("gap.0001.tif");
  touch("gap.0100.tif");
  const auto seq = detect_sequence(dir());
  ASSERT_TRUE(seq);
  // Numbers 2 to 99 are missing, which makes 98.
  EXPECT_EQ(seq->frame_range.missing_count, 98);
  ASSERT_EQ(seq->frame_range.missing.size(), 98u);
  // The structure keeps the whole list; shortening it is left to the JSON form, which still
  // reports the full count.
  const Json range = seq->to_dict()["frameRange"];
  Numbers first_fifty;
  for (std::int64_t n = 2; n <= 51; ++n) first_fifty.push_back(n);
  EXPECT_EQ(range["missing"].get<Numbers>(), first_fifty);
  EXPECT_EQ(range["missingCount"], 98);
  EXPECT_EQ(range["expectedCount"], 100);
  EXPECT_EQ(range["hasGaps"], true);
  // Compared as text to show that the number stays a decimal: "98.0", not "98".
  EXPECT_EQ(range["missingPercentage"].dump(), "98.0");
}

TEST_F(SequenceDetectionTest, FarApartFramesKeepTheMissingListBounded) {
  touch("img1.png");
  touch("img10000000.png");
  const auto seq = detect_sequence(dir());
  ASSERT_TRUE(seq);
  const FrameRange& range = seq->frame_range;
  // Numbers 2 to 9,999,999 are missing. The count is exact although the list is cut off.
  EXPECT_EQ(range.missing_count, 9'999'998);
  ASSERT_EQ(range.missing.size(), MISSING_KEPT);
  EXPECT_EQ(range.missing.front(), 2);
  // The list starts at 2, so its last entry is one more than its length.
  EXPECT_EQ(range.missing.back(), static_cast<std::int64_t>(MISSING_KEPT) + 1);
  EXPECT_EQ(seq->pattern, "img%d.png");
  EXPECT_EQ(seq->padding, 8);
  const Json json = seq->to_dict()["frameRange"];
  EXPECT_EQ(json["missing"].size(), MISSING_LISTED);
  EXPECT_EQ(json["missingCount"], 9'999'998);
  EXPECT_EQ(json["missingPercentage"].dump(), "100.0");  // 99.99998 rounded to two places
}

TEST_F(SequenceDetectionTest, ExtensionKeepsItsCaseInThePattern) {
  // The two runs use different numbers, so the test also works where the file system ignores case
  // and equal names would collide.
  frames("plate.%04d.EXR", 1, 3);
  frames("plate.%04d.exr", 4, 5);
  const auto upper = detect_sequence(dir());
  ASSERT_TRUE(upper);
  EXPECT_EQ(upper->pattern, "plate.%04d.EXR");
  EXPECT_EQ(upper->pattern_abs, at("plate.%04d.EXR"));
  // The suffix is in lower case for comparisons, while the pattern keeps the case on disk, since
  // it has to open the files on a case-sensitive system.
  EXPECT_EQ(upper->suffix, ".exr");
  EXPECT_TRUE(upper->is_linear);
  EXPECT_EQ(upper->frame_range.count, 3);

  const auto lower = detect_sequence(dir() / "plate.0005.exr");
  ASSERT_TRUE(lower);
  EXPECT_EQ(lower->pattern, "plate.%04d.exr");
  // Frames 1 to 3 are written with .EXR and belong to the other sequence.
  EXPECT_EQ(lower->frame_range.first, 4);

  const auto all = detect_all_sequences(dir());
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].pattern, "plate.%04d.EXR");  // 'E' sorts before 'e'
  EXPECT_EQ(all[1].pattern, "plate.%04d.exr");
}

TEST_F(SequenceDetectionTest, PercentSignsAreLiteralInThePattern) {
  const fs::path folder = dir() / "grade 50%";
  for (const char* name : {"100%_comp.0001%.png", "100%_comp.0002%.png"}) {
    vexmoor::testing::write_file(folder / name, "");
  }
  const auto seq = detect_sequence(folder);
  ASSERT_TRUE(seq);
  // Prefix and directory are plain text and keep their single percent signs; only the patterns
  // double them.
  EXPECT_EQ(seq->prefix, "100%_comp.");
  EXPECT_EQ(seq->directory, folder.string());
  EXPECT_EQ(seq->pattern, "100%%_comp.%04d%%.png");
  // The folder's percent sign is doubled too, because the whole path is read as a printf-style
  // pattern, where a single % would start a number field.
  EXPECT_EQ(seq->pattern_abs, (dir() / "grade 50%%" / "100%%_comp.%04d%%.png").string());
}

TEST_F(SequenceDetectionTest, AudioFilesOfTheFolderInNameOrder) {
  frames("shot.%04d.exr", 1, 2);
  touch("mix.WAV", "1234");
  touch("dialog.mp3", "12");
  touch(".wav");  // a hidden name, not an extension
  touch("notes.txt");
  // A folder with an audio extension; it must not be listed.
  fs::create_directory(dir() / "stems.flac");

  const auto seq = detect_sequence(dir());
  ASSERT_TRUE(seq);
  ASSERT_EQ(seq->audio_tracks.size(), 2u);
  EXPECT_EQ(seq->audio_tracks[0].path, at("dialog.mp3"));
  EXPECT_EQ(seq->audio_tracks[0].format, "mp3");
  EXPECT_EQ(seq->audio_tracks[0].size, 2);
  EXPECT_EQ(seq->audio_tracks[1].path, at("mix.WAV"));
  // The format is the extension in lower case without its dot, while the path keeps the case on
  // disk.
  EXPECT_EQ(seq->audio_tracks[1].format, "wav");
  EXPECT_EQ(seq->audio_tracks[1].size, 4);
  // The direct listing agrees, and the frames are no audio.
  const std::vector<AudioTrack> tracks = find_audio_tracks(dir());
  ASSERT_EQ(tracks.size(), 2u);
  EXPECT_EQ(tracks[0].path, seq->audio_tracks[0].path);
  EXPECT_EQ(tracks[1].path, seq->audio_tracks[1].path);
}

TEST_F(SequenceDetectionTest, PathsAreMadeAbsoluteAndNormal) {
  frames("a.%04d.png", 1, 2);
  // Has to exist so that "sub/.." is a real path to the test folder.
  fs::create_directory(dir() / "sub");
  // A trailing slash, a detour through "..", and a "." before a file name. Each must give the
  // plain absolute folder, so that equal sequences compare equal however the path was typed.
  for (const fs::path& given :
       {fs::path(dir().string() + "/"), dir() / "sub" / ".." / "", dir() / "." / "a.0001.png"}) {
    SCOPED_TRACE(given.string());
    const auto seq = detect_sequence(given);
    ASSERT_TRUE(seq);
    EXPECT_EQ(seq->directory, dir().string());
    EXPECT_EQ(seq->sample_path, at("a.0001.png"));
  }
  EXPECT_EQ(detect_all_sequences(dir().string() + "/").size(), 1u);
  // The search for all sequences takes a folder; a file gives an empty list and not the file's own
  // sequence.
  EXPECT_TRUE(detect_all_sequences(dir() / "a.0001.png").empty());
}

TEST_F(SequenceDetectionTest, LogLines) {
  frames("shot.%04d.exr", 1001, 1100, {1050});
  frames("other.%02d.png", 1, 2);
  // Started after the files are written and before the first call, so the text holds what the
  // three calls below log.
  transcoder::test::LogCapture capture;
  EXPECT_FALSE(detect_sequence(dir() / "nothing-here"));
  EXPECT_TRUE(detect_sequence(dir() / "shot.1001.exr"));
  // Both sequences are found here, which is the source of the "other" line and of the "Found 2"
  // line.
  EXPECT_EQ(detect_all_sequences(dir()).size(), 2u);
  const std::string log = capture.text();
  EXPECT_NE(log.find("[transcoder.image_sequence:"), std::string::npos);
  EXPECT_NE(log.find("Path does not exist: " + at("nothing-here")), std::string::npos);
  EXPECT_NE(log.find("Detected sequence: shot.%04d.exr [1001-1100] (99 frames, 1 missing) color=linear"),
            std::string::npos);
  EXPECT_NE(log.find("Detected sequence: other.%02d.png [1-2] (2 frames, 0 missing) color=srgb"),
            std::string::npos);
  EXPECT_NE(log.find("Found 2 sequence(s) in " + dir().string()), std::string::npos);
}

TEST_F(SequenceDetectionTest, JsonFormKeysOrderAndRounding) {
  frames("a.%04d.png", 1, 2, {}, "xy");
  touch("take.wav", "1234");
  const auto seq = detect_sequence(dir());
  ASSERT_TRUE(seq);
  // Paths in the system's own form, quoted as JSON.
  const auto quoted = [](const fs::path& path) { return nlohmann::json(path.string()).dump(); };
  // Comparing the whole text also fixes the order of the keys. The total of 4 is two frames of two
  // bytes; the audio file's 4 bytes appear only in its own entry. Durations are rounded to three
  // places: 2 / 24 = 0.0833 becomes 0.083.
  const std::string expected =
      R"({"directory":)" + quoted(dir()) +
      R"(,"prefix":"a.","suffix":".png","padding":4,"pattern":"a.%04d.png",)"
      R"("patternAbs":)" +
      quoted(dir() / "a.%04d.png") +
      R"(,"frameRange":{"first":1,"last":2,"count":2,"expectedCount":2,)"
      R"("missing":[],"missingCount":0,"hasGaps":false,"missingPercentage":0.0,"padding":4},)"
      R"("colorSpace":"srgb","isLinear":false,"isLog":false,"width":0,"height":0,"pixelFormat":"","bitDepth":8,)"
      R"("audioTracks":[{"path":)" +
      quoted(dir() / "take.wav") +
      R"(,"format":"wav","size":4}],"totalSize":4,)"
      R"("samplePath":)" +
      quoted(dir() / "a.0001.png") +
      R"(,"durationAtFps":{"23.976":0.083,"24":0.083,"25":0.08,)"
      R"("29.97":0.067,"30":0.067,"48":0.042,"50":0.04,"59.94":0.033,"60":0.033}})";
  EXPECT_EQ(seq->to_dict().dump(), expected);
}

TEST_F(SequenceDetectionTest, DurationAtStandardRatesCountsFoundFrames) {
  // Durations count the files found: 48 / 24 = 2.0, where the 49 expected frames would give 2.042.
  frames("d.%04d.png", 1, 49, {25});  // 48 frames found, 49 expected
  const auto seq = detect_sequence(dir());
  ASSERT_TRUE(seq);
  EXPECT_EQ(
      seq->to_dict()["durationAtFps"].dump(),
      R"({"23.976":2.002,"24":2.0,"25":1.92,"29.97":1.602,"30":1.6,"48":1.0,"50":0.96,"59.94":0.801,"60":0.8})");
  EXPECT_EQ(seq->to_dict()["frameRange"]["missingPercentage"].dump(), "2.04");  // 1/49 -> 2.0408...
}

}  // namespace
}  // namespace vexmoor::sequence
