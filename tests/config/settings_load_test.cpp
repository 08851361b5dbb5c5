// Loading: defaults, environment variables and the configuration file.
#include <string>
#include <vector>

#include "common/errors.hpp"
#include "config/settings_fixture.hpp"

namespace vexmoor::config::test {
namespace {

namespace fs = std::filesystem;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

constexpr const char* FAILURE_PREFIX = "Failed to load config file: ";

bool starts_with(const std::string& text, const std::string& prefix) {
  return text.rfind(prefix, 0) == 0;
}

class SettingsLoadTest : public SettingsTestBase {};

TEST_F(SettingsLoadTest, NoFileAndNoEnvironmentGivesDefaultsAndWritesNothing) {
  // Capture starts before the load because a failure report goes to standard output; an absent
  // file must not count as a failure.
  CaptureStdout();
  const Settings settings = load_settings();
  EXPECT_EQ(GetCapturedStdout(), "");

  EXPECT_EQ(settings.port, 8765);
  EXPECT_EQ(settings.ffmpeg_path, "");
  EXPECT_EQ(settings.ffprobe_path, "");
  EXPECT_EQ(settings.api_url, DEFAULT_API_URL);
  EXPECT_TRUE(std::string(DEFAULT_API_URL).ends_with("/api/v1"));
  EXPECT_FALSE(settings.auth_token.has_value());
  // The file text leaves out port, tool paths, API URL and token, which is why those are checked
  // one by one above.
  EXPECT_EQ(to_file_text(settings), DEFAULT_FILE_TEXT);
  EXPECT_FALSE(fs::exists(vexmoor_folder()));
}

TEST_F(SettingsLoadTest, EnvironmentGivesProcessValues) {
  env_.set("TRANSCODER_PORT", "9100");
  env_.set("FFMPEG_PATH", "/opt/ff/ffmpeg");
  env_.set("FFPROBE_PATH", "/opt/ff/ffprobe");
  env_.set("API_URL", "https://media.example.test/api/v1");
  env_.set("AUTH_TOKEN", "token-abc");

  const Settings settings = load_settings();
  EXPECT_EQ(settings.port, 9100);
  EXPECT_EQ(settings.ffmpeg_path, "/opt/ff/ffmpeg");
  EXPECT_EQ(settings.ffprobe_path, "/opt/ff/ffprobe");
  EXPECT_EQ(settings.api_url, "https://media.example.test/api/v1");
  EXPECT_EQ(settings.auth_token, "token-abc");
  EXPECT_TRUE(settings.has_token());
}

TEST_F(SettingsLoadTest, EmptyTextVariablesGiveEmptyTextAndAnEmptyTokenCountsAsNone) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows keeps no empty environment variable: setting one to \"\" removes it";
#endif
  env_.set("FFMPEG_PATH", "");
  env_.set("API_URL", "");
  env_.set("AUTH_TOKEN", "");

  const Settings settings = load_settings();
  EXPECT_EQ(settings.ffmpeg_path, "");
  EXPECT_EQ(settings.api_url, "");
  // The variable was set, so the optional holds an empty string; has_token, not has_value, tells
  // whether there is a token to use.
  ASSERT_TRUE(settings.auth_token.has_value());
  EXPECT_EQ(*settings.auth_token, "");
  EXPECT_FALSE(settings.has_token());
}

TEST_F(SettingsLoadTest, PortAcceptsDecimalIntegersWithSpaceAndSign) {
  // Space at both ends is trimmed, one sign is allowed and leading zeros stay decimal: "\t+42\n"
  // gives 42 and "007" gives 7. A negative number is kept as it is.
  const std::vector<std::pair<std::string, int>> cases = {
      {"9000", 9000}, {" 8080 ", 8080}, {"\t+42\n", 42}, {"-1", -1}, {"007", 7},
  };
  for (const auto& [text, port] : cases) {
    SCOPED_TRACE("TRANSCODER_PORT=\"" + text + "\"");
    env_.set("TRANSCODER_PORT", text);
    EXPECT_EQ(load_settings().port, port);
  }
}

TEST_F(SettingsLoadTest, PortThatIsNotADecimalIntegerFailsNamingVariableAndValue) {
  // The values break different parts of the rule: a space alone leaves no digits, "+-5" has two
  // signs, "0x50" is not decimal, "1 2" has a space inside, and 99999999999 does not fit a 32-bit
  // int.
  std::vector<std::string> bad = {"abc", "12.5", "80x", " ", "+", "+-5", "0x50", "1 2", "99999999999"};
#ifndef _WIN32
  bad.push_back("");  // Windows keeps no empty environment variable: "" there means unset
#endif
  for (const auto& text : bad) {
    SCOPED_TRACE("TRANSCODER_PORT=\"" + text + "\"");
    env_.set("TRANSCODER_PORT", text);
    // Caught by hand because the message is examined too. Another exception type would leave the
    // loop and fail the test.
    try {
      load_settings();
      ADD_FAILURE() << "no failure";
    } catch (const InvalidValueFailure& e) {
      const std::string message = e.what();
      EXPECT_NE(message.find("TRANSCODER_PORT"), std::string::npos) << message;
      // The value must appear in quotes exactly as given, so that even one made of spaces can be
      // seen.
      EXPECT_NE(message.find("\"" + text + "\""), std::string::npos) << message;
    }
  }
}

TEST_F(SettingsLoadTest, BadPortLeavesSharedRecordUnloaded) {
  env_.set("TRANSCODER_PORT", "abc");
  // The throw must leave nothing behind in the shared record; otherwise the next call would return
  // that instead of loading again with 9200.
  EXPECT_THROW(get_settings(), InvalidValueFailure);
  env_.set("TRANSCODER_PORT", "9200");
  EXPECT_EQ(get_settings().port, 9200);
}

struct FileCase {
  const char* name;
  std::string file_text;
  // Null when the outcome is a plain default record.
  SettingsChange expected;  // applied to a default record
  bool reports_failure;
};

TEST_F(SettingsLoadTest, FileContentIsAppliedInOrderUntilAStepFails) {
  // Sections are applied in the order quality, imageSequence, top-level keys. With imageSequence a
  // list, preset "slow" stays but useGpu, cpuThreads and background keep their defaults; with
  // quality 5, nothing is applied. Text that does not parse changes nothing at all.
  const std::vector<FileCase> cases = {
      {"only useGpu", R"({"useGpu": false})", [](Settings& s) { s.use_gpu = false; }, false},
      {"quality with only crf", R"({"quality": {"crf": 18}})", [](Settings& s) { s.quality.crf = 18; },
       false},
      {"empty object", "{}", nullptr, false},
      {"every key, values kept as given",
       R"({"quality": {"preset": null, "crf": "18", "maxWidth": 1280.5, "maxHeight": 720},
           "imageSequence": {"fps": 30, "gamma": 1, "premultiply": true, "codec": null, "container": "mov",
                             "burnInTc": true, "useAudio": false, "scaler": "bicubic", "logConversion": "none"},
           "useGpu": "no", "cpuThreads": 8, "background": true, "ocioConfig": "/show/config.ocio"})",
       [](Settings& s) {
         // Values go in by position: preset, crf, maxWidth, maxHeight. Unexpected types such as
         // the string "18" are kept, since loading does not validate them.
         s.quality = {nullptr, "18", 1280.5, 720};
         s.image_sequence = {30, 1, true, nullptr, "mov", true, false, "bicubic", "none"};
         s.use_gpu = "no";
         s.cpu_threads = 8;
         s.background = true;
         s.ocio_config = "/show/config.ocio";
       },
       false},
      {"unknown and process keys ignored",
       R"({"port": 1, "authToken": "x", "apiUrl": "y", "quality": {"max_width": 1, "crf": 20}, "extra": []})",
       [](Settings& s) { s.quality.crf = 20; }, false},
      {"imageSequence a list stops after quality",
       R"({"quality": {"preset": "slow"}, "imageSequence": [1, 2], "useGpu": false, "cpuThreads": "max",
           "background": true})",
       [](Settings& s) { s.quality.preset = "slow"; }, true},
      {"quality not an object", R"({"quality": 5, "useGpu": false})", nullptr, true},
      {"quality null", R"({"quality": null, "cpuThreads": "max"})", nullptr, true},
      {"not JSON", R"({"useGpu": false,)", nullptr, true},
      {"empty file", "", nullptr, true},
      {"top level a list", R"([{"useGpu": false}])", nullptr, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_config(c.file_text);
    CaptureStdout();
    const Settings settings = load_settings();
    const std::string output = GetCapturedStdout();

    // Comparing text rather than Json tells 30 from 30.0, so a number whose kind changed on the
    // way would fail.
    EXPECT_EQ(to_file_text(settings), file_text_with(c.expected));
    // The file cannot set these two, even in the case that has "port" and "authToken" keys.
    EXPECT_EQ(settings.port, DEFAULT_PORT);
    EXPECT_FALSE(settings.auth_token.has_value());
    if (c.reports_failure) {
      EXPECT_TRUE(starts_with(output, FAILURE_PREFIX)) << output;
      // The 1 is for the line end: more than prefix and newline must be printed, so a reason is
      // there.
      EXPECT_GT(output.size(), std::string(FAILURE_PREFIX).size() + 1) << "no reason given: " << output;
      EXPECT_TRUE(output.ends_with("\n")) << output;
    } else {
      EXPECT_EQ(output, "");
    }
  }
}

TEST_F(SettingsLoadTest, UnreadableFileIsReportedAndDefaultsKept) {
  fs::create_directories(config_path());  // a folder cannot be read as a file
  CaptureStdout();
  const Settings settings = load_settings();
  const std::string output = GetCapturedStdout();

  EXPECT_TRUE(starts_with(output, FAILURE_PREFIX)) << output;
  EXPECT_EQ(to_file_text(settings), DEFAULT_FILE_TEXT);
}

}  // namespace
}  // namespace vexmoor::config::test
