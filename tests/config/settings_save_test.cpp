// Saving: exact file bytes, folder creation, atomic replacement, failures.
#include <stdexcept>
#include <string>
#include <vector>

#include "config/settings_fixture.hpp"

namespace vexmoor::config::test {
namespace {

namespace fs = std::filesystem;

// Lists one level only, in whatever order the file system gives. Callers expect a single name, so
// no sorting is needed; a longer expected list would need it. It throws when the folder does not
// exist.
std::vector<std::string> folder_entries(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  return names;
}

class SettingsSaveTest : public SettingsTestBase {};

// The five fields set here are the process values and everything else is left at its default, so a
// leak of any of them would change the bytes compared below.
TEST_F(SettingsSaveTest, WritesExactBytesAndNoProcessValuesOrToken) {
  Settings settings;
  settings.port = 9999;
  settings.ffmpeg_path = "/opt/ff/ffmpeg";
  settings.ffprobe_path = "/opt/ff/ffprobe";
  settings.api_url = "https://media.example.test/api/v1";
  settings.auth_token = "secret-token-123";

  save_settings(settings);

  EXPECT_EQ(read_config(), DEFAULT_FILE_TEXT);
}

TEST_F(SettingsSaveTest, NonAsciiTextIsWrittenAsEscapes) {
  Settings settings;
  settings.quality.preset = "caf\u00e9";
  // This character lies above U+FFFF, so its JSON escape needs a surrogate pair: 0x1F3AC minus
  // 0x10000 is 0xF3AC, whose upper ten bits give d83c and lower ten bits dfac.
  settings.image_sequence.codec = "\U0001F3AC";

  save_settings(settings);

  const std::string text = read_config();
  EXPECT_NE(text.find(R"("preset": "caf\u00e9")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("codec": "\ud83c\udfac")"), std::string::npos) << text;
  // The unsigned type matters: where char is signed, bytes from 0x80 up would be negative and pass
  // the comparison.
  for (unsigned char byte : text) ASSERT_LT(byte, 0x80) << text;
}

TEST_F(SettingsSaveTest, CreatesMissingFolders) {
  // Even the parent is absent, so saving has to create more than one level of folders.
  ASSERT_FALSE(fs::exists(vexmoor_folder().parent_path()));
  save_settings(Settings{});
  EXPECT_EQ(read_config(), DEFAULT_FILE_TEXT);
}

TEST_F(SettingsSaveTest, SavedFileLoadsBackToTheSameValues) {
  Settings saved;
  saved.quality = {"veryslow", 17, 3840, nullptr};
  // Mixes integers, a real number, booleans and an object holding a non-ASCII name, so the round
  // trip also covers number forms, nesting and the decoding of escapes.
  saved.image_sequence = {30, 1.8, true, "prores", "mov", true, false, Json{{"name", "\u00fcber"}}, "cineon"};
  saved.use_gpu = false;
  saved.cpu_threads = 6;

  save_settings(saved);
  const Settings loaded = load_settings();

  EXPECT_EQ(to_file_text(loaded), to_file_text(saved));
  EXPECT_EQ(read_config(), to_file_text(saved));
}

TEST_F(SettingsSaveTest, ReplacesLongerContentAndLeavesNoTemporaryFile) {
  // The old file is far longer than the new text, so overwriting it without cutting it short would
  // leave a tail behind.
  write_config(std::string(10000, ' ') + "{\"useGpu\": false}");
  save_settings(Settings{});
  EXPECT_EQ(read_config(), DEFAULT_FILE_TEXT);
  EXPECT_EQ(folder_entries(vexmoor_folder()), std::vector<std::string>{"transcoder_config.json"});
}

TEST_F(SettingsSaveTest, FailureThrowsNamingThePath) {
  const std::vector<std::pair<const char*, std::function<void()>>> cases = {
      {"vexmoor folder occupied by a file", [&] { vexmoor::testing::write_file(vexmoor_folder(), "x"); }},
      {"config path occupied by a folder", [&] { fs::create_directories(config_path() / "inside"); }},
  };
  for (const auto& [name, break_target] : cases) {
    SCOPED_TRACE(name);
    // Clears the obstacle of the previous case, whether it was a file or a folder; it is no error
    // when nothing is there.
    fs::remove_all(vexmoor_folder());
    break_target();
    try {
      save_settings(Settings{});
      ADD_FAILURE() << "no failure";
    } catch (const std::runtime_error& e) {
      // The folder's path is also the start of the configuration file's path, so a message naming
      // either one passes.
      EXPECT_NE(std::string(e.what()).find(vexmoor_folder().string()), std::string::npos) << e.what();
    }
    // In the first case the path is a plain file and cannot be listed. In the second, the only
    // entry must be the blocking folder itself, which shows that the failed save left no temporary
    // file beside it.
    if (fs::is_directory(vexmoor_folder())) {
      EXPECT_EQ(folder_entries(vexmoor_folder()), std::vector<std::string>{"transcoder_config.json"});
    }
  }
}

}  // namespace
}  // namespace vexmoor::config::test
