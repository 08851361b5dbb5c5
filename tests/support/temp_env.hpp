#pragma once
// Test helpers: a temporary folder removed at the end of the test, and
// environment variables set for the scope of a test and restored afterwards.
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vexmoor::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

class ScopedEnv {
 public:
  ScopedEnv() = default;
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  // Sets (or, with nullopt, unsets) a variable until the scope ends.
  void set(const std::string& name, std::optional<std::string> value);

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Reads a whole file as bytes.
std::string read_file(const std::filesystem::path& path);
// Writes bytes to a file, creating its folder.
void write_file(const std::filesystem::path& path, const std::string& bytes);

}  // namespace vexmoor::testing
