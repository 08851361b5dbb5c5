#pragma once
// Shared set-up for settings tests: a throw-away home folder, a clean
// environment and an empty shared record, so no test sees the real home or
// another test's state.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "config/settings.hpp"
#include "platform/system.hpp"
#include "support/temp_env.hpp"

namespace vexmoor::config::test {

// The file written for a record with every default, byte for byte.
inline const std::string DEFAULT_FILE_TEXT = R"json({
  "quality": {
    "preset": "medium",
    "crf": 23,
    "maxWidth": 1920,
    "maxHeight": 1080
  },
  "imageSequence": {
    "fps": 24.0,
    "gamma": 2.2,
    "premultiply": false,
    "codec": "h264",
    "container": "mp4",
    "burnInTc": false,
    "useAudio": true,
    "scaler": "lanczos",
    "logConversion": "auto",
    "keyframeInterval": null,
    "burnInTimecode": false
  },
  "useGpu": true,
  "cpuThreads": "auto",
  "background": false,
  "ocioConfig": "",
  "hdrToneMapping": true
})json";

// A change applied to a default record to describe an expected outcome.
using SettingsChange = std::function<void(Settings&)>;

// The file text of a default record after `change`; dumps keep integer and
// real numbers apart, unlike Json equality.
inline std::string file_text_with(const SettingsChange& change) {
  Settings expected;
  if (change) change(expected);
  return to_file_text(expected);
}

class SettingsTestBase : public ::testing::Test {
 protected:
  SettingsTestBase() {
    env_.set("HOME", home_.path().string());
    env_.set("APPDATA", (home_.path() / "AppData").string());
    for (const char* name : {"TRANSCODER_PORT", "FFMPEG_PATH", "FFPROBE_PATH", "API_URL", "AUTH_TOKEN"}) {
      env_.set(name, std::nullopt);
    }
    reset_settings_for_tests();
  }
  ~SettingsTestBase() override { reset_settings_for_tests(); }

  void SetUp() override {
    // Guard: every test must work inside the temporary home.
    ASSERT_EQ(get_config_path(), config_path());
  }

  const std::filesystem::path& home() const { return home_.path(); }
  std::filesystem::path vexmoor_folder() const { return platform::vexmoor_dir(); }
  std::filesystem::path config_path() const { return vexmoor_folder() / "transcoder_config.json"; }

  void write_config(const std::string& text) const { vexmoor::testing::write_file(config_path(), text); }
  std::string read_config() const { return vexmoor::testing::read_file(config_path()); }

  vexmoor::testing::ScopedEnv env_;

 private:
  vexmoor::testing::TempDir home_;
};

}  // namespace vexmoor::config::test
