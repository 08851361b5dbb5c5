// Updating and the shared record: per-key merge, save, and what readers see.
#include <stdexcept>
#include <string>
#include <vector>

#include "config/settings_fixture.hpp"

namespace vexmoor::config::test {
namespace {

class SettingsUpdateTest : public SettingsTestBase {};

struct UpdateCase {
  const char* name;
  std::string updates;
  SettingsChange expected;  // applied to a default record
};

TEST_F(SettingsUpdateTest, PresentKeysReplaceValuesAndTheWholeRecordIsSaved) {
  // A section that is not an object is skipped here without an error, whereas loading a file stops
  // at it.
  const std::vector<UpdateCase> cases = {
      {"only crf", R"({"quality": {"crf": 20}})", [](Settings& s) { s.quality.crf = 20; }},
      {"codec null", R"({"imageSequence": {"codec": null}})",
       [](Settings& s) { s.image_sequence.codec = nullptr; }},
      {"integer fps", R"({"imageSequence": {"fps": 30}})", [](Settings& s) { s.image_sequence.fps = 30; }},
      {"top-level flags",
       R"({"useGpu": false, "cpuThreads": "4", "background": true, "ocioConfig": "a.ocio"})",
       [](Settings& s) {
         s.use_gpu = false;
         s.cpu_threads = "4";
         s.background = true;
         s.ocio_config = "a.ocio";
       }},
      {"every quality key, unvalidated",
       R"({"quality": {"maxHeight": null, "preset": 7, "crf": "x", "maxWidth": 1.5}})",
       [](Settings& s) {
         // By position: preset, crf, maxWidth, maxHeight, whatever the order of keys in the
         // update.
         s.quality = {7, "x", 1.5, nullptr};
       }},
      {"non-object sections and unknown keys ignored",
       R"({"quality": 5, "imageSequence": [1], "port": 1, "authToken": "t", "extra": {}})", nullptr},
      {"empty update", "{}", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both steps are needed: the folder holds the saved file and the reset drops the record in
    // memory. Either one left over would carry the last case's values into the next.
    std::filesystem::remove_all(vexmoor_folder());  // each case starts from defaults
    reset_settings_for_tests();
    update_settings(Json::parse(c.updates));

    const std::string expected = file_text_with(c.expected);
    EXPECT_EQ(to_file_text(get_settings()), expected);
    // The whole record is written, so even the empty update leaves a file with every default.
    EXPECT_EQ(read_config(), expected);
  }
}

TEST_F(SettingsUpdateTest, IntegerFpsIsWrittenAsIntegerBesideRealGamma) {
  update_settings(Json::parse(R"({"imageSequence": {"fps": 30}})"));
  const std::string text = read_config();
  // The comma and line end are part of the search, so "30.0" would not match.
  EXPECT_NE(text.find("\"fps\": 30,\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\"gamma\": 2.2,\n"), std::string::npos) << text;
}

TEST_F(SettingsUpdateTest, MergesIntoCurrentValuesNotDefaults) {
  update_settings(Json::parse(R"({"quality": {"preset": "slow"}, "imageSequence": {"gamma": 1.0}})"));
  update_settings(Json::parse(R"({"quality": {"crf": 20}, "imageSequence": {"codec": "vp9"}})"));

  // preset and gamma come from the first update and must survive the second, which names other
  // keys of the same sections.
  const std::string expected = file_text_with([](Settings& s) {
    s.quality.preset = "slow";
    s.quality.crf = 20;
    s.image_sequence.gamma = 1.0;
    s.image_sequence.codec = "vp9";
  });
  EXPECT_EQ(read_config(), expected);
}

TEST_F(SettingsUpdateTest, TokenInTheRecordIsNeverWritten) {
  // Set through the reference, so the token is in the very record that the update then saves.
  get_settings().auth_token = "secret-token-123";
  update_settings(Json::parse(R"({"useGpu": false})"));
  EXPECT_EQ(read_config().find("secret-token-123"), std::string::npos);
}

TEST_F(SettingsUpdateTest, SaveFailurePropagatesAndRecordKeepsNewValues) {
  // A plain file takes the place of the folder, so the configuration file cannot be created below
  // it.
  vexmoor::testing::write_file(vexmoor_folder(), "occupied");

  EXPECT_THROW(update_settings(Json::parse(R"({"quality": {"crf": 30}})")), std::runtime_error);
  // The merge comes before the save and is not undone when saving throws: memory holds 30 although
  // the file could not be written.
  EXPECT_EQ(get_settings().quality.crf, 30);
}

class SettingsSharedRecordTest : public SettingsTestBase {};

TEST_F(SettingsSharedRecordTest, LoadedOnceOnFirstUseAndSharedByAllReaders) {
  write_config(R"({"useGpu": false})");
  env_.set("FFMPEG_PATH", "/first/ffmpeg");

  Settings& first = get_settings();
  EXPECT_EQ(first.use_gpu, false);
  EXPECT_EQ(first.ffmpeg_path, "/first/ffmpeg");

  // Later changes of file or environment are not picked up; in-place changes are.
  write_config(R"({"useGpu": true})");
  env_.set("FFMPEG_PATH", "/second/ffmpeg");
  first.cpu_threads = "max";
  Settings& second = get_settings();
  EXPECT_EQ(&second, &first);
  EXPECT_EQ(second.use_gpu, false);
  EXPECT_EQ(second.ffmpeg_path, "/first/ffmpeg");
  EXPECT_EQ(second.cpu_threads, "max");
}

TEST_F(SettingsSharedRecordTest, ResetReplacesOrClearsTheRecord) {
  Settings replacement;
  replacement.port = 4321;
  // Given a record, the reset installs it and the next get_settings returns it without loading.
  // With no argument it clears, and the next call loads again, here taking 5555 from the
  // environment.
  reset_settings_for_tests(replacement);
  EXPECT_EQ(get_settings().port, 4321);

  env_.set("TRANSCODER_PORT", "5555");
  reset_settings_for_tests();
  EXPECT_EQ(get_settings().port, 5555);
}

}  // namespace
}  // namespace vexmoor::config::test
