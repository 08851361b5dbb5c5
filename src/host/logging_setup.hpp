#pragma once
// Logging for the whole process: one log file in the per-user log folder and
// standard output, both receiving every record from DEBUG up.
#include <filesystem>
#include <string>

namespace vexmoor::host {

inline constexpr const char* LOG_FILE_NAME = "serrin-server.log";

// The log folder on the given system: ~/Library/Application Support/vexmoor/
// logs on macOS, APPDATA\vexmoor\logs on Windows (the current folder when
// APPDATA is unset), ~/.config/vexmoor/logs elsewhere.
std::filesystem::path log_dir_for(const std::string& os);

// Creates the log folder, attaches the file (appending) and standard output
// to every logger, writes the start banner and returns the log file's
// absolute path. Throws std::runtime_error when the folder or file cannot be
// created or opened.
std::string setup_logging();

// The compiler and C++ library the service was built with.
std::string runtime_version();

}  // namespace vexmoor::host
