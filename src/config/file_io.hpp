#pragma once
// Whole-file reads and crash-safe whole-file writes for the configuration file.
#include <filesystem>
#include <string>
#include <string_view>

namespace vexmoor::config {

// The file's bytes. Throws std::runtime_error naming the path and the reason.
std::string read_whole_file(const std::filesystem::path& path);

// Replaces the file's content with `bytes`: writes a temporary file in the
// same folder, flushes it to disk and renames it over `path`, so readers see
// either the old or the new content, never a partial one. The folder must
// exist. Throws std::runtime_error naming the path and the reason.
void write_file_atomically(const std::filesystem::path& path, std::string_view bytes);

}  // namespace vexmoor::config
