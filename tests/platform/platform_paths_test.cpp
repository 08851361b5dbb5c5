// Per-platform application-data folder and the files placed inside it.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/system.hpp"
#include "support/temp_env.hpp"

namespace vexmoor::platform {
namespace {

namespace fs = std::filesystem;

// The expected folder is a function because the home folder is a temporary one, known only while
// the test runs.
struct AppDataCase {
  const char* os;
  std::optional<std::string> appdata;
  std::function<fs::path(const fs::path& home)> expected;
};

TEST(PlatformAppDataDirTest, FollowsEachSystemsConvention) {
  vexmoor::testing::TempDir home;
  // APPDATA counts for Windows alone, hence the "/ignored" values elsewhere. Windows without it
  // gives an empty path, and an unrecognised system gives the home folder itself.
  const std::vector<AppDataCase> cases = {
      {"Windows", "/users/ada/AppData/Roaming",
       [](const fs::path&) { return fs::path("/users/ada/AppData/Roaming"); }},
      {"Windows", std::nullopt, [](const fs::path&) { return fs::path(); }},
      {"Darwin", "/ignored", [](const fs::path& h) { return h / "Library" / "Application Support"; }},
      {"Linux", "/ignored", [](const fs::path& h) { return h / ".config"; }},
      {"FreeBSD", std::nullopt, [](const fs::path& h) { return h / ".config"; }},
      {"Unknown", "/ignored", [](const fs::path& h) { return h; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.os) + " APPDATA=" + c.appdata.value_or("<unset>"));
    vexmoor::testing::ScopedEnv env;
    env.set("HOME", home.path().string());
    // Both home variables name the same folder, so the expectations hold whichever one the
    // platform reads.
    env.set("USERPROFILE", home.path().string());  // Windows' home folder
    env.set("APPDATA", c.appdata);

    const fs::path expected = c.expected(home.path());
    EXPECT_EQ(app_data_dir(c.os), expected);
    // For the empty Windows path, joining yields the relative path "vexmoor", not an absolute one.
    EXPECT_EQ(vexmoor_dir(c.os), expected / "vexmoor");
  }
}

}  // namespace
}  // namespace vexmoor::platform
