#pragma once
// Facts about the operating system, injectable so that per-platform rules can
// be tested on any machine, and the process-wide settings that differ per
// system.
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vexmoor::platform {

// "Darwin", "Windows", "Linux" or another system name.
std::string os_name();

// The lower-case identifier used in the start banner: darwin, win32, linux.
std::string platform_id();

// A path from UTF-8 text, and the UTF-8 text of a path: on Windows a plain
// std::string would be read in the system's code page.
std::filesystem::path path_from_utf8(std::string_view text);
std::string utf8_of(const std::filesystem::path& path);
// Whether a non-empty UTF-8 path names something that exists.
bool path_exists(std::string_view utf8_path);

// An environment variable as UTF-8, absent when unset (set-but-empty gives "").
std::optional<std::string> env(const char* name);

// The user's home folder (HOME; on Windows USERPROFILE).
std::filesystem::path home_dir();

// The per-user base folder for application data on the given system:
// Windows: APPDATA (the empty path when unset); macOS: ~/Library/Application
// Support; other POSIX systems: ~/.config; anything else: the home folder.
std::filesystem::path app_data_dir(const std::string& os = os_name());

// The folder "vexmoor" inside app_data_dir(os): holds the configuration file,
// the job database and the log folder.
std::filesystem::path vexmoor_dir(const std::string& os = os_name());

// The local time of `when` in the user's time zone.
std::tm local_time(std::time_t when);

// Whether a code point is a letter or digit of any script (the C library's
// Unicode tables; code points it cannot judge count as letters).
bool is_alphanumeric(char32_t c);

// Sets or removes an environment variable for this process and its
// children. Windows cannot keep a variable set but empty: "" removes it.
void set_env(const char* name, const std::string& value);
void unset_env(const char* name);

// Puts the calling thread at the lowest CPU and I/O priority that still lets
// it run beside the user's busy programs (niceness 19 and the idle I/O class
// on Linux, for good: a thread cannot take it back; the utility class on
// macOS).
void make_this_thread_background();

// Processors this process may run on (a CPU affinity mask counts), at least 1.
unsigned usable_processor_count();

// The folder of the running executable (the working folder when unknown).
std::filesystem::path executable_dir();

// The system's CA bundle for TLS, when it keeps one in a file.
std::optional<std::filesystem::path> system_ca_bundle();

// A write to a pipe or socket whose reader has gone fails instead of ending
// the process: for the whole process, or for the calling thread only.
// Children get the default handling back when they start.
void ignore_broken_pipes();
void ignore_broken_pipes_on_this_thread();

}  // namespace vexmoor::platform
