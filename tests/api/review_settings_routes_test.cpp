// Review settings of sequence movies against the running service: the
// keyframe interval default and its refusals, slate and interval refusals
// of a sequence job, and the start timecode that detection and jobs show.
#include <fmt/format.h>

#include "api/api_test_support.hpp"
#include "support/numbered_frames.hpp"

namespace vexmoor::testing::review_settings_case {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// Each value is pasted unquoted into the request as raw JSON, so "\"12\"" arrives as a string and
// 6.0 as a decimal number. A refused row must also leave the stored settings alone.
TEST_F(ApiTest, KeyframeIntervalDefaultTakesWholeNumbersOfAtLeastOne) {
  struct Case {
    const char* value;
    const char* refusal;  // the problem's type; empty: stored
    const char* stored;
  };
  const Case cases[] = {
      {"12", "", "12"},
      {"6.0", "", "6.0"},
      {"null", "", "null"},
      {"0", "greater_than_equal", ""},
      {"-3", "greater_than_equal", ""},
      {"2.5", "int_type", ""},
      {"\"12\"", "int_type", ""},
      {"true", "int_type", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    // fps 30 travels in the same request as the interval, so a request applied in part would show
    // up as a changed fps.
    const auto put =
        http_request(port(), "PUT", "/settings", {},
                     fmt::format(R"({{"imageSequence": {{"keyframeInterval": {}, "fps": 30}}}})", c.value));
    const Json now = http_request(port(), "GET", "/settings").json()["imageSequence"];
    // An empty refusal text starts with the terminating zero, so this branch runs for the refused
    // rows alone.
    if (*c.refusal) {
      ASSERT_EQ(put.status, 422) << put.body;
      const Json problem = put.json()["detail"][0];
      EXPECT_EQ(problem["type"], c.refusal);
      EXPECT_EQ(problem["loc"], Json::array({"body", "imageSequence", "keyframeInterval"}));
      EXPECT_EQ(now["fps"], 24.0);  // nothing of a refused request is applied
      continue;
    }
    EXPECT_EQ(put.status, 200) << put.body;
    // The comparison is made on the dumped text because JSON numbers compare by value: 6 and 6.0
    // would be equal, but their dumps differ.
    EXPECT_EQ(now["keyframeInterval"].dump(), c.stored);
    // An accepted row has left fps at 30. It goes back to 24.0 here, as the refused rows further
    // down expect to find that value.
    http_request(port(), "PUT", "/settings", {}, R"({"imageSequence": {"fps": 24.0}})");
  }
}

TEST_F(ApiTest, SequenceJobsRefuseSlatesAndIntervalsTheyCannotUse) {
  const fs::path shot = home.path() / "shot";
  NumberedFrames spec;
  spec.last = 1004;
  write_numbered_frames(shot, spec);
  struct Case {
    Json settings;
    std::string key;  // of the problem; empty: accepted
  };
  // The slate rows mark the limits: a list for notes and a tab in shot are refused, a newline in
  // notes is accepted, and null passes like a missing slate.
  const Case cases[] = {
      {{{"keyframeInterval", 0}}, "keyframeInterval"},
      {{{"keyframeInterval", 1.5}}, "keyframeInterval"},
      {{{"keyframeInterval", 1}}, ""},
      {{{"slate", "yes"}}, "slate"},
      {{{"slate", {{"notes", {1, 2}}}}}, "slate"},
      {{{"slate", {{"shot", "a\tb"}}}}, "slate"},
      {{{"slate", {{"shot", "sh010: take 2, 50%"}, {"notes", "a\nb"}}}}, ""},
      {{{"slate", nullptr}}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings.dump());
    const auto answer = post_json("/transcode-sequence",
                                  {{"path", shot.string()}, {"playlist_id", "p"}, {"settings", c.settings}});
    if (c.key.empty()) {
      EXPECT_EQ(answer.status, 200) << answer.body;
      continue;
    }
    ASSERT_EQ(answer.status, 422) << answer.body;
    EXPECT_EQ(answer.json()["detail"][0]["loc"], Json::array({"body", "settings", c.key}));
  }
}

TEST_F(ApiTest, DetectionAndJobsShowWhereTheMovieStarts) {
  const fs::path plate = home.path() / "plate";
  NumberedFrames png;
  png.last = 1012;
  write_numbered_frames(plate, png);
  const fs::path comp = home.path() / "comp";
  NumberedFrames exr = png;
  exr.pattern = "comp.%04d.exr";
  // Frame 1001 gets frame field 00 and 1012 gets 11. That stays below one second of frames, so no
  // carry into the seconds is needed.
  exr.header_timecode = [](std::int64_t n) { return fmt::format("01:00:00:{:02}", n - 1001); };
  write_numbered_frames(comp, exr);

  // EXPECT is used because ASSERT returns without a value and cannot stand in a lambda that
  // returns one. Each folder holds one sequence, so index 0 is the one meant.
  const auto detected = [&](const fs::path& folder) {
    const auto answer = post_json("/detect-sequence", {{"path", folder.string()}});
    EXPECT_EQ(answer.status, 200) << answer.body;
    return answer.json()["sequences"][0]["startTimecode"];
  };
  EXPECT_EQ(detected(plate), "00:00:41:17");  // frame 1001 at the default 24 fps
  EXPECT_EQ(detected(comp), "01:00:00:00");   // the header's
  http_request(port(), "PUT", "/settings", {}, R"({"imageSequence": {"fps": 25}})");
  // Detection follows the fps setting at the time of the request: 1001 = 40 x 25 + 1, hence 40:01
  // instead of 41:17.
  EXPECT_EQ(detected(plate), "00:00:40:01");

  const auto job_start = [&](const fs::path& folder, const Json& settings) {
    const auto created = post_json("/transcode-sequence",
                                   {{"path", folder.string()}, {"playlist_id", "p"}, {"settings", settings}});
    EXPECT_EQ(created.status, 200) << created.body;
    const std::string id = created.json()["job_id"].get<std::string>();
    return http_request(port(), "GET", "/job/" + id).json()["startTimecode"];
  };
  // The job's own fps of 24 counts here, not the default of 25 set above: 1005 = 41 x 24 + 21.
  EXPECT_EQ(job_start(plate, {{"fps", 24}, {"startFrame", 1005}}), "00:00:41:21");
  // A slate starts the movie one frame before the first picture.
  EXPECT_EQ(job_start(plate, {{"fps", 24}, {"startFrame", 1005}, {"slate", Json::object()}}), "00:00:41:20");
  // The start comes from the header of frame 1003, two frames after 01:00:00:00. The
  // _start_timecode sent by the client has no effect.
  EXPECT_EQ(job_start(comp, {{"fps", 24}, {"startFrame", 1003}, {"_start_timecode", "12:00:00:00"}}),
            "01:00:00:02");
  // With no startFrame the job starts at frame 1001 = 33 x 30 + 11. The semicolon marks drop-frame
  // timecode, which skips no numbers within the first minute.
  EXPECT_EQ(job_start(plate, {{"fps", 29.97}}), "00:00:33;11");
}

}  // namespace
}  // namespace vexmoor::testing::review_settings_case
