/*
 * Derives names and folders from the system's name, which os_name() fixes at compile time. The
 * folder functions branch on the name they are given, so one system can work out another's layout,
 * while env() and home_dir() supply the values of the running one.
 */
#include "platform/system.hpp"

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

std::filesystem::path app_data_dir(const std::string& os) {
  if (os == "Windows") return path_from_utf8(env("APPDATA").value_or(""));
  if (os == "Darwin") return home_dir() / "Library" / "Application Support";
  if (os == "Linux" || os == "FreeBSD" || os == "OpenBSD" || os == "NetBSD") return home_dir() / ".config";
  return home_dir();
}

std::filesystem::path vexmoor_dir(const std::string& os) {
  return app_data_dir(os) / "vexmoor";
}

bool path_exists(std::string_view utf8_path) {
  std::error_code ec;
  // The overload with an error code makes a failed lookup count as absent instead of throwing.
  return !utf8_path.empty() && std::filesystem::exists(path_from_utf8(utf8_path), ec);
}

std::filesystem::path path_from_utf8(std::string_view text) {
  // The char8_t string tells the path constructor that the bytes are UTF-8.
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

std::string utf8_of(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

}  // namespace vexmoor::platform
