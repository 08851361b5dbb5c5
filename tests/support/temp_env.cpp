/*
 * Gives tests scratch folders, reversible environment changes and whole-file byte access. Both
 * guards do their undoing in the destructor, so a test cleans up even when it leaves early by an
 * exception. Failures to create, read or write are thrown, while a failed folder removal is
 * ignored.
 */
#include "support/temp_env.hpp"

#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#include "platform/system.hpp"

namespace vexmoor::testing {

TempDir::TempDir() {
  std::random_device rd;
  auto base = std::filesystem::temp_directory_path();
  // An existing name makes create_directory return false, and the loop draws another number.
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto candidate = base / ("vexmoor-test-" + std::to_string(rd()));
    if (std::filesystem::create_directory(candidate)) {
      path_ = candidate;
      return;
    }
  }
  throw std::runtime_error("cannot create a temporary folder");
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

ScopedEnv::~ScopedEnv() {
  // Newest first: after two sets of one name, the value from before the first set is restored last
  // and wins.
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
    if (it->second)
      platform::set_env(it->first.c_str(), *it->second);
    else
      platform::unset_env(it->first.c_str());
  }
}

void ScopedEnv::set(const std::string& name, std::optional<std::string> value) {
  saved_.emplace_back(name, platform::env(name.c_str()));
  if (value)
    platform::set_env(name.c_str(), *value);
  else
    platform::unset_env(name.c_str());
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_file(const std::filesystem::path& path, const std::string& bytes) {
  // A bare file name has no parent, and there is no folder to create.
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace vexmoor::testing
