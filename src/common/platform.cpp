/*
 * Finds the folder for the service's files in steps: os_name() is fixed at compile time,
 * app_data_dir() picks a base folder from that name and the environment, and vexmoor_dir() adds
 * its own folder below it.
 */
#include "common/platform.hpp"

#include <cstdlib>

namespace vexmoor::platform {

std::string os_name() {
#if defined(_WIN32)
  return "Windows";
#elif defined(__APPLE__)
  return "Darwin";
#elif defined(__linux__)
  return "Linux";
#else
  return "Unknown";
#endif
}

std::string platform_id() {
  const std::string os = os_name();
  if (os == "Windows") return "win32";
  if (os == "Darwin") return "darwin";
  if (os == "Linux") return "linux";
  return "unknown";
}

std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  // Copied, because a later change to the environment may overwrite the buffer getenv() points
  // into.
  return std::string(value);
}

std::filesystem::path home_dir() {
  // An empty HOME counts as unset; both fall back to the current folder.
  if (auto home = env("HOME"); home && !home->empty()) return *home;
  return std::filesystem::current_path();
}

std::filesystem::path app_data_dir(const std::string& os) {
  if (os == "Windows") return env("APPDATA").value_or("");
  if (os == "Darwin") return home_dir() / "Library" / "Application Support";
  if (os == "Linux" || os == "FreeBSD" || os == "OpenBSD" || os == "NetBSD") return home_dir() / ".config";
  return home_dir();
}

std::filesystem::path vexmoor_dir(const std::string& os) { return app_data_dir(os) / "vexmoor"; }

}  // namespace vexmoor::platform
