#pragma once
// Facts about the operating system, injectable so that per-platform rules can
// be tested on any machine.
#include <filesystem>
#include <optional>
#include <string>

namespace vexmoor::platform {

// "Darwin", "Windows", "Linux" or another system name.
std::string os_name();

// The lower-case identifier used in the start banner: darwin, win32, linux.
std::string platform_id();

// An environment variable, absent when unset (set-but-empty gives "").
std::optional<std::string> env(const char* name);

// The user's home folder (HOME).
std::filesystem::path home_dir();

// The per-user base folder for application data on the given system:
// Windows: APPDATA (the empty path when unset); macOS: ~/Library/Application
// Support; other POSIX systems: ~/.config; anything else: the home folder.
std::filesystem::path app_data_dir(const std::string& os = os_name());

// The folder "vexmoor" inside app_data_dir(os): holds the configuration file,
// the job database and the log folder.
std::filesystem::path vexmoor_dir(const std::string& os = os_name());

}  // namespace vexmoor::platform
