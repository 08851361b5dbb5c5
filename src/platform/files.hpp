#pragma once
// Files as the system keeps them: whole-file reads, crash-safe whole-file
// writes, and an open file read or written in pieces. Errors carry the
// system's reason (std::errc values compare equal on every system).
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace vexmoor::platform {

// The file's bytes. Throws std::runtime_error naming the path and the reason.
std::string read_whole_file(const std::filesystem::path& path);

// Replaces the file's content with `bytes`: writes a temporary file in the
// same folder, flushes it to disk and renames it over `path`, so readers see
// either the old or the new content, never a partial one. The folder must
// exist. Throws std::runtime_error naming the path and the reason.
void write_file_atomically(const std::filesystem::path& path, std::string_view bytes);

// Whether a File error says the file or a folder on its way is missing.
bool is_missing(const std::error_code& error);
// The system's words for a File error.
std::string describe(const std::error_code& error);

// The size the system gives for what lies at `path` (a file, a folder),
// following links; nothing when it cannot be read.
std::optional<std::int64_t> size_at(const std::filesystem::path& path);

// One open file. Moves, never copies; closes itself.
class File {
 public:
  enum class Access {
    Read,         // an existing file
    WriteOwnOnly  // created or emptied, readable by its owner only
  };

  // Opens `path`; on failure the result is not open and `error` says why.
  static File open(const std::filesystem::path& path, Access access, std::error_code& error);

  File() = default;
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  bool is_open() const;
  // The file's size now.
  std::uint64_t size(std::error_code& error) const;
  // Up to `length` bytes from `offset`; 0 at the end of the file.
  std::size_t read_at(std::uint64_t offset, char* buffer, std::size_t length, std::error_code& error) const;
  // Every byte, or an error.
  void write_all(std::string_view bytes, std::error_code& error);
  void close();

 private:
  std::intptr_t handle_ = -1;
};

}  // namespace vexmoor::platform
