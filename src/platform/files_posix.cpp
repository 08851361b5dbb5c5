// Files on Linux: descriptors, fsync and rename.
#ifndef _WIN32

#include "platform/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace vexmoor::platform {
namespace {

std::runtime_error io_error(const std::string& action, const std::filesystem::path& path, int error) {
  return std::runtime_error("Cannot " + action + " " + path.string() + ": " + std::strerror(error));
}

// Closes the descriptor on every exit path; close() errors after a
// successful fsync are reported by the explicit close in the writer.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }
  // Gives up ownership: the destructor then sees -1 and closes nothing.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

void write_all(int fd, std::string_view bytes, const std::filesystem::path& path) {
  while (!bytes.empty()) {
    // A write may take only part of the bytes: if 6 of 10 are taken, the next round sends the
    // remaining 4.
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      throw io_error("write", path, errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
}

// Creates a new, exclusive temporary file beside `target`; returns its
// descriptor and sets `temp` to its path.
int create_temp_beside(const std::filesystem::path& target, std::filesystem::path& temp) {
  // Shared by all calls in the process, so two writers of the same target try different names.
  // With process id 42, the first name for "a.json" is ".a.json.tmp-42-0".
  static std::atomic<unsigned> counter{0};
  const std::string stem = "." + target.filename().string() + ".tmp-" + std::to_string(::getpid()) + "-";
  int last_error = 0;
  for (int attempt = 0; attempt < 100; ++attempt) {
    temp = target;
    temp.replace_filename(stem + std::to_string(counter++));
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd >= 0) return fd;
    last_error = errno;
    // A taken name or an interrupted call is worth another try; for other errors, such as a
    // missing folder, a new name would not help.
    if (last_error != EEXIST && last_error != EINTR) break;
  }
  throw io_error("create a temporary file for", target, last_error);
}

// Makes the rename itself durable; a failure here loses nothing already
// written, so it is not reported.
void sync_folder(const std::filesystem::path& folder) {
  // A bare file name has an empty parent path, which means the current folder.
  const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

std::string read_whole_file(const std::filesystem::path& path) {
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) throw io_error("read", path, errno);
  std::string content;
  char buffer[8192];
  for (;;) {
    const ssize_t count = ::read(fd.get(), buffer, sizeof buffer);
    if (count < 0) {
      if (errno == EINTR) continue;
      throw io_error("read", path, errno);
    }
    // Reading goes on until the system reports the end instead of trusting a size taken
    // beforehand, so a file that grows meanwhile is still read to its end.
    if (count == 0) return content;
    content.append(buffer, static_cast<std::size_t>(count));
  }
}

void write_file_atomically(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::path temp;
  // Stands before the try block: if this throws, no temporary file exists that would need
  // removing.
  FileDescriptor fd(create_temp_beside(path, temp));
  try {
    write_all(fd.get(), bytes, path);
    // Must come before the rename; otherwise a crash could leave the new name pointing at content
    // that never reached the disk.
    if (::fsync(fd.get()) != 0) throw io_error("flush", path, errno);
    // Released first, so the descriptor is not closed a second time by the destructor, even when
    // this close reports an error.
    if (::close(fd.release()) != 0) throw io_error("write", path, errno);
    if (::rename(temp.c_str(), path.c_str()) != 0) throw io_error("replace", path, errno);
  } catch (...) {
    // A failed removal is ignored so that the caller gets the original error.
    std::error_code ignored;
    std::filesystem::remove(temp, ignored);
    throw;
  }
  sync_folder(path.parent_path());
}

bool is_missing(const std::error_code& error) {
  // The second case arises when a part of the path is a file: opening "a/b" while "a" is a plain
  // file.
  return error == std::errc::no_such_file_or_directory || error == std::errc::not_a_directory;
}

std::string describe(const std::error_code& error) {
  return error.message();
}

std::optional<std::int64_t> size_at(const std::filesystem::path& path) {
  struct stat info {};
  if (path.empty() || ::stat(path.c_str(), &info) != 0) return std::nullopt;
  return static_cast<std::int64_t>(info.st_size);
}

File File::open(const std::filesystem::path& path, Access access, std::error_code& error) {
  File file;
  const int fd = access == Access::Read
                     ? ::open(path.c_str(), O_RDONLY | O_CLOEXEC)
                     : ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    error.assign(errno, std::system_category());
  } else {
    // Cleared on success, so a value left from an earlier call is not taken for a failure.
    error.clear();
    file.handle_ = fd;
  }
  return file;
}

std::uint64_t File::size(std::error_code& error) const {
  struct stat info {};
  if (::fstat(static_cast<int>(handle_), &info) != 0) {
    error.assign(errno, std::system_category());
    return 0;
  }
  error.clear();
  return static_cast<std::uint64_t>(info.st_size);
}

// Reads at the given offset without moving the file position, so calls do not depend on each
// other. The result may be shorter than `length` before the end too; a caller wanting more
// continues at `offset` plus the result. A result of 0 means the end only if `error` is clear.
std::size_t File::read_at(std::uint64_t offset, char* buffer, std::size_t length,
                          std::error_code& error) const {
  ssize_t got = -1;
  do {
    got = ::pread(static_cast<int>(handle_), buffer, length, static_cast<off_t>(offset));
  } while (got < 0 && errno == EINTR);
  if (got < 0) {
    error.assign(errno, std::system_category());
    return 0;
  }
  error.clear();
  return static_cast<std::size_t>(got);
}

// Writes at the current file position, so successive calls follow one another. After an error, the
// first part of `bytes` may already be in the file.
void File::write_all(std::string_view bytes, std::error_code& error) {
  error.clear();
  while (!bytes.empty()) {
    const ssize_t written = ::write(static_cast<int>(handle_), bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      error.assign(errno, std::system_category());
      return;
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
}

void File::close() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
  // Makes a repeated close, and the destructor after it, do nothing.
  handle_ = -1;
}

}  // namespace vexmoor::platform

#endif  // _WIN32
