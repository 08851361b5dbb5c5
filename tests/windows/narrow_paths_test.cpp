// File names for libraries that open files by narrow names (FreeType in a
// Windows FFmpeg): a folder named with letters outside ASCII is reached
// through its short name, which the C library's fopen takes as it is.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "platform/narrow_paths.hpp"
#include "platform/system.hpp"
#include "sequence/burn_in_font.hpp"
#include "support/temp_env.hpp"

namespace vexmoor::platform::narrow_paths_case {

namespace fs = std::filesystem;

// What fopen with the code page's names reads at `name`; empty when it cannot open it.
std::string read_narrow(const std::string& name) {
  std::FILE* file = std::fopen(name.c_str(), "rb");
  if (file == nullptr) return {};
  std::string bytes(64, '\0');
  bytes.resize(std::fread(bytes.data(), 1, bytes.size(), file));
  std::fclose(file);
  return bytes;
}

bool is_ascii(const std::string& text) {
  for (unsigned char c : text)
    if (c >= 0x80) return false;
  return true;
}

TEST(WindowsNarrowPathsTest, FileUnderNonAsciiFolderOpensByItsNarrowName) {
  vexmoor::testing::TempDir temp;
  for (const char* folder : {"plain fonts", "Zoë Ørsted", "Кадр 010"}) {
    SCOPED_TRACE(folder);
    const fs::path file = temp.path() / path_from_utf8(folder) / "DejaVuSansMono.ttf";
    vexmoor::testing::write_file(file, "font bytes");
    const std::string name = path_for_narrow_open(file);
    EXPECT_TRUE(is_ascii(name)) << name;
    EXPECT_EQ(read_narrow(name), "font bytes") << name;
    if (is_ascii(utf8_of(file))) {
      EXPECT_EQ(name, utf8_of(file));
    }
  }
}

TEST(WindowsNarrowPathsTest, BurnInFontShipsBesideTheExecutable) {
  EXPECT_GT(fs::file_size(sequence::burn_in_font_path()), 100'000u);
  EXPECT_TRUE(fs::exists(executable_dir() / "DejaVuSansMono-LICENSE.txt"));
}

}  // namespace vexmoor::platform::narrow_paths_case
