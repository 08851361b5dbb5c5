// The slate setting as jobs give it, the lines the slate shows, and the
// keyframe interval setting.
#include <gtest/gtest.h>

#include "common/errors.hpp"
#include "sequence/movie_tags.hpp"
#include "sequence/slate.hpp"

namespace vexmoor::sequence::slate_case {
namespace {

using Json = nlohmann::ordered_json;

TEST(SlateSettingTest, ObjectsOfTextAreReadAndOtherShapesRefused) {
  struct Case {
    const char* json;
    bool accepted;
    const char* message;  // of a refusal; empty: not compared
  };
  const Case cases[] = {
      {R"(null)", true, ""},
      {R"({})", true, ""},
      {R"({"shot": "sh010", "version": "v003", "artist": "Ana", "date": "2031-02-03", "notes": "a\nb"})",
       true, ""},
      {R"({"notes": ["first pass", "temp sky"], "shot": null})", true, ""},
      {R"(true)", false, R"(Invalid slate: an object with shot, version, artist, date or notes, not true)"},
      {R"("sh010")", false, ""},
      {R"({"shot": 10})", false, "Invalid slate: shot must be text, not 10"},
      {R"({"artist": "tab\there"})", false,
       "Invalid slate: artist holds control characters, which cannot be drawn"},
      {R"({"notes": [1]})", false, "Invalid slate: notes must be texts, not 1"},
      {R"({"notes": {"a": 1}})", false, ""},
      {R"({"notes": "bell\u0007"})", false,
       "Invalid slate: notes hold control characters, which cannot be drawn"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    const Json value = Json::parse(c.json);
    if (c.accepted) {
      // Only null means no slate. An empty object still gives one, with every line left to its
      // fallback.
      EXPECT_EQ(slate_of(value).has_value(), !value.is_null());
      continue;
    }
    try {
      slate_of(value);
      // ADD_FAILURE records and does not throw, so the remaining rows still run. An exception of
      // another type is not caught below and fails the test.
      ADD_FAILURE() << "accepted";
    } catch (const InvalidValueFailure& e) {
      if (*c.message) {
        EXPECT_EQ(std::string(e.what()), c.message);
      }
    }
  }
}

TEST(SlateSettingTest, LinesNameTheShotAndFillWhatIsNotGiven) {
  SequenceInfo sequence;
  sequence.directory = "/shows/ab/sh010";
  sequence.prefix = "sh010_comp.";
  sequence.frame_range.first = 1001;
  sequence.frame_range.last = 1048;
  // The date is passed in, which keeps the expected text independent of the clock. std::tm counts
  // years from 1900 and months from 0, so month 1 is February.
  std::tm today{};
  today.tm_year = 2031 - 1900;
  today.tm_mon = 1;
  today.tm_mday = 3;

  SequenceTranscodeSettings settings;
  settings.fps = 23.976;
  // The later start narrows the range that is shown: 1009 to 1048, both ends included, is 1048 -
  // 1009 + 1 = 40 frames.
  settings.start_frame = 1009;
  // With no shot given, the name comes from the prefix without its trailing dot. The \r\n in the
  // notes counts as one break, and the second line is indented by nine spaces to stay under the
  // first.
  settings.slate = slate_of(Json::parse(R"({"notes": "first pass\r\ntemp sky"})"));
  EXPECT_EQ(
      slate_lines(sequence, settings, today),
      (std::vector<std::string>{"Shot     sh010_comp", "Date     2031-02-03",
                                "Frames   1009-1048 (40 frames)", "Rate     23.976 fps", "Colour   Rec. 709",
                                "Codec    H.264", "Notes    first pass", "         temp sky"}));

  // Resetting drops the start frame and rate set above, so the full 48 frames and 24 fps are
  // expected again.
  settings = {};
  settings.codec = "prores_hq";
  settings.view = "ACES 1.0 - SDR Video";
  settings.slate =
      slate_of(Json::parse(R"({"shot": "AB_010", "version": "v3", "artist": "Ana", "date": "day 4"})"));
  EXPECT_EQ(slate_lines(sequence, settings, today),
            (std::vector<std::string>{"Shot     AB_010", "Version  v3", "Artist   Ana", "Date     day 4",
                                      "Frames   1001-1048 (48 frames)", "Rate     24 fps",
                                      "Colour   ACES 1.0 - SDR Video", "Codec    ProRes 422 HQ"}));
}

TEST(KeyframeIntervalTest, WholeNumbersOfAtLeastOneOrASecondsWorth) {
  EXPECT_EQ(keyframe_interval_of(Json(nullptr)), std::nullopt);
  EXPECT_EQ(keyframe_interval_of(Json(1)), 1);
  // A number written as 12.0 is whole and is accepted, unlike 2.5 below.
  EXPECT_EQ(keyframe_interval_of(Json(12.0)), 12);
  // 1e12 is whole too, but does not fit the int that holds an interval.
  for (const char* refused : {"0", "-1", "2.5", "\"12\"", "true", "[]", "1e12"})
    EXPECT_THROW(keyframe_interval_of(Json::parse(refused)), InvalidValueFailure) << refused;

  struct Case {
    const char* codec;
    double fps;
    std::optional<int> interval;
    std::vector<std::string> args;
  };
  // Without an interval, the rate is rounded down but never below 1: 59.94 gives 59 and 0.5 gives
  // 1. A given interval wins over the rate, as 1 does at 12.5 fps. Codecs that take no keyframe
  // option expect an empty list, even when an interval is set.
  const Case cases[] = {
      {"h264", 24.0, std::nullopt, {"-g", "24"}},
      {"h264", 23.976, std::nullopt, {"-g", "23"}},  // 24 frames would last just over a second
      {"H265", 59.94, std::nullopt, {"-g", "59"}},
      {"hevc", 12.5, 1, {"-g", "1"}},
      {"h264", 0.5, std::nullopt, {"-g", "1"}},
      {"prores_hq", 24.0, 4, {}},  // every frame is a keyframe
      {"dnxhd", 24.0, std::nullopt, {}},
      {"vp9", 24.0, std::nullopt, {}},
  };
  for (const Case& c : cases) {
    SequenceTranscodeSettings settings;
    settings.codec = c.codec;
    settings.fps = c.fps;
    settings.keyframe_interval = c.interval;
    EXPECT_EQ(build_keyframe_args(settings), c.args) << c.codec << " at " << c.fps;
  }
}

}  // namespace
}  // namespace vexmoor::sequence::slate_case
