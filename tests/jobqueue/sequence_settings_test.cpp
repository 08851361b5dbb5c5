// How a sequence job's settings are filled from the job, its record and the
// image-sequence defaults.
#include <gtest/gtest.h>

#include "common/errors.hpp"
#include "config/settings.hpp"
#include "jobqueue/sequence_jobs.hpp"
#include "transcoder/transcoder_test_support.hpp"

namespace vexmoor::jobqueue {
namespace {

using SequenceSettingsTest = transcoder::test::ToolSettingsTest;

// The job's stored row as the fill sees it. Preset and size are fixed, so a test can tell a value
// taken from the record from a configured default; only the crf varies by case.
JobData record(std::optional<std::int64_t> crf) {
  JobData job;
  job.preset = "high";
  job.crf = crf;
  job.max_width = 1920;
  job.max_height = 1080;
  return job;
}

// A crf of 23 in the record counts as not chosen, so without a crf key the result stays unset,
// while 20 or 28 is taken over. The same 23 given as a key is a choice and is kept. A null key
// works like a missing one, and 0 is a real value, not an absent one.
TEST_F(SequenceSettingsTest, CrfRule) {
  struct Case {
    Json settings;
    std::optional<std::int64_t> record_crf;
    std::optional<int> expected;
  };
  const Case cases[] = {
      {{{"crf", 18}}, 18, 18},
      {{{"crf", 23}}, 23, 23},
      {Json::object(), 23, std::nullopt},
      {Json::object(), 20, 20},
      {{{"crf", 0}}, 0, 0},
      {{{"crf", nullptr}}, 23, std::nullopt},
      {{{"crf", nullptr}}, 28, 28},
      {Json::object(), std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fill_sequence_settings(record(c.record_crf), c.settings).crf, c.expected) << c.settings.dump();
  }
}

// The settings are changed in place through the reference, so both fills below read these values
// as the configured defaults.
TEST_F(SequenceSettingsTest, JobKeysWinOverRecordAndDefaults) {
  auto& defaults = config::get_settings().image_sequence;
  defaults.fps = 25;
  defaults.codec = "prores_hq";
  defaults.use_audio = false;
  defaults.burn_in_timecode = true;
  defaults.keyframe_interval = 12;

  // With no keys from the job, each field has to come from the record or the defaults.
  const auto plain = fill_sequence_settings(record(23), Json::object());
  EXPECT_EQ(plain.fps, 25.0);
  EXPECT_EQ(plain.codec, "prores_hq");
  EXPECT_FALSE(plain.use_audio);
  EXPECT_TRUE(plain.burn_in_timecode);
  EXPECT_EQ(plain.keyframe_interval, 12);
  EXPECT_FALSE(plain.slate);
  // Preset and size come from the job's record, not from the image-sequence defaults.
  EXPECT_EQ(plain.preset, "high");
  EXPECT_EQ(plain.max_width, 1920);
  EXPECT_EQ(plain.max_height, 1080);
  // Nothing in this test sets the fields from here on, so these are the values a job gets when
  // nobody chooses.
  EXPECT_EQ(plain.gamma, 2.2);
  EXPECT_EQ(plain.scaler, "lanczos");
  EXPECT_FALSE(plain.start_frame);
  EXPECT_FALSE(plain.apply_gamma);
  EXPECT_EQ(plain.audio_offset, 0.0);
  EXPECT_EQ(plain.colorspace, "bt709");

  // Where the record or the defaults also set a field, the job's value differs from theirs, such
  // as fps 30 against 25 and preset low against high, so a wrong precedence shows.
  const auto given = fill_sequence_settings(record(23), {{"fps", 30},
                                                         {"startFrame", 1001},
                                                         {"endFrame", 1010},
                                                         {"codec", "h265"},
                                                         {"maxWidth", 0},
                                                         {"maxHeight", nullptr},
                                                         {"applyGamma", false},
                                                         {"lutPath", "/grades/a.cube"},
                                                         {"audioOffset", -0.5},
                                                         {"burnInText", "Shot 1"},
                                                         {"burnInTimecode", false},
                                                         {"keyframeInterval", nullptr},
                                                         {"slate", {{"artist", "Ana"}}},
                                                         {"preset", "low"},
                                                         {"scaler", "bicubic"}});
  EXPECT_EQ(given.fps, 30.0);
  EXPECT_EQ(given.start_frame, 1001);
  EXPECT_EQ(given.end_frame, 1010);
  EXPECT_EQ(given.codec, "h265");
  // A zero from the job is kept instead of falling back to the record's 1920, and a null height
  // gives 0 as well, not 1080.
  EXPECT_EQ(given.max_width, 0);
  EXPECT_EQ(given.max_height, 0);
  EXPECT_EQ(given.apply_gamma, false);
  EXPECT_EQ(given.lut_path, "/grades/a.cube");
  EXPECT_EQ(given.audio_offset, -0.5);
  EXPECT_EQ(given.burn_in_text, "Shot 1");
  EXPECT_FALSE(given.burn_in_timecode);
  // The key being present is enough to displace the default of 12, even though its value is null.
  EXPECT_EQ(given.keyframe_interval, std::nullopt);  // null: a second's worth
  // Stops the test here if there is no slate, since the next line dereferences it.
  ASSERT_TRUE(given.slate);
  EXPECT_EQ(given.slate->artist, "Ana");
  EXPECT_EQ(given.preset, "low");
  EXPECT_EQ(given.scaler, "bicubic");

  // Null is not accepted everywhere: fps refuses it, though maxHeight and keyframeInterval take it
  // above. A frame number must be whole, so 1.5 is refused too.
  for (const Json& bad : {Json{{"fps", "fast"}}, Json{{"fps", nullptr}}, Json{{"startFrame", 1.5}},
                          Json{{"codec", 5}}, Json{{"useAudio", "yes"}}, Json{{"crf", "high"}}}) {
    EXPECT_THROW(fill_sequence_settings(record(23), bad), InvalidValueFailure) << bad.dump();
  }
}

TEST_F(SequenceSettingsTest, EveryProblemIsNamedByItsKey) {
  // Unlike the fill, which throws, this check collects the problems of all the keys in one call.
  // The valid codec adds no entry.
  const auto problems = sequence_settings_problems({{"premultiply", nullptr},
                                                    {"crf", 18.5},
                                                    {"container", "a/b"},
                                                    {"fps", 0},
                                                    {"burnInText", "two\nlines"},
                                                    {"gamma", -1},
                                                    {"codec", "h264"}});
  std::vector<std::string> keys;
  for (const auto& problem : problems) keys.push_back(problem.key);
  // The order is part of the check and is not that of the input: the values of the wrong type, crf
  // and premultiply, come before those that are merely unacceptable, such as fps 0.
  EXPECT_EQ(keys,
            (std::vector<std::string>{"crf", "premultiply", "fps", "gamma", "container", "burnInText"}));
  // The container refused above with h264 raises no problem with dnxhd, so its check depends on
  // the codec. A crf of 20.0 passes as a whole number, where 18.5 did not.
  EXPECT_TRUE(sequence_settings_problems({{"codec", "dnxhd"}, {"container", "a/b"}, {"crf", 20.0}}).empty());
  EXPECT_TRUE(sequence_settings_problems(Json::object()).empty());
}

}  // namespace
}  // namespace vexmoor::jobqueue
