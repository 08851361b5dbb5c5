// Files on Windows: wide paths, FlushFileBuffers and MoveFileExW with
// replacement and write-through.
#ifdef _WIN32

#include <windows.h>

#include <atomic>
#include <stdexcept>
#include <utility>

#include "platform/files.hpp"
#include "platform/windows_text.hpp"

namespace vexmoor::platform {
namespace {

std::runtime_error io_error(const std::string& action, const std::filesystem::path& path, DWORD error) {
  return std::runtime_error("Cannot " + action + " " + windows::narrow(path.native()) + ": " +
                            windows::error_text(error));
}

HANDLE as_handle(std::intptr_t handle) {
  return reinterpret_cast<HANDLE>(handle);
}

// Closes its handle on every way out of the scope, exceptions included. INVALID_HANDLE_VALUE is
// accepted and never closed, so a CreateFileW result can be wrapped first and checked afterwards.
class HandleCloser {
 public:
  explicit HandleCloser(HANDLE handle) : handle_(handle) {}
  ~HandleCloser() {
    if (handle_ != INVALID_HANDLE_VALUE) ::CloseHandle(handle_);
  }
  HandleCloser(const HandleCloser&) = delete;
  HandleCloser& operator=(const HandleCloser&) = delete;
  HANDLE get() const { return handle_; }
  HANDLE release() { return std::exchange(handle_, INVALID_HANDLE_VALUE); }

 private:
  HANDLE handle_;
};

// Loops because WriteFile takes a 32-bit length: 2.5 GiB goes out as 1, 1 and 0.5 GiB when each
// call writes its whole chunk. After a failure the bytes already written stay in the file.
void write_all(HANDLE handle, std::string_view bytes, std::error_code& error) {
  error.clear();
  while (!bytes.empty()) {
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1U << 30));
    DWORD written = 0;
    if (!::WriteFile(handle, bytes.data(), chunk, &written, nullptr)) {
      error.assign(static_cast<int>(::GetLastError()), std::system_category());
      return;
    }
    bytes.remove_prefix(written);
  }
}

}  // namespace

std::string read_whole_file(const std::filesystem::path& path) {
  HandleCloser file(::CreateFileW(path.c_str(), GENERIC_READ,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (file.get() == INVALID_HANDLE_VALUE) throw io_error("read", path, ::GetLastError());
  std::string content;
  char buffer[8192];
  for (;;) {
    DWORD count = 0;
    if (!::ReadFile(file.get(), buffer, sizeof buffer, &count, nullptr))
      throw io_error("read", path, ::GetLastError());
    // A successful read of zero bytes marks the end, so an empty file gives "".
    if (count == 0) return content;
    content.append(buffer, count);
  }
}

void write_file_atomically(const std::filesystem::path& path, std::string_view bytes) {
  static std::atomic<unsigned> counter{0};
  std::filesystem::path temp;
  HANDLE created = INVALID_HANDLE_VALUE;
  DWORD last_error = 0;
  for (int attempt = 0; attempt < 100 && created == INVALID_HANDLE_VALUE; ++attempt) {
    temp = path;
    // The temporary file sits beside the target, so the final move is a rename within one folder.
    // For out.json, process 812 and counter 0 the name is .out.json.tmp-812-0; the atomic counter
    // keeps threads apart, the id processes.
    temp.replace_filename(L"." + path.filename().native() + L".tmp-" +
                          std::to_wstring(::GetCurrentProcessId()) + L"-" + std::to_wstring(counter++));
    // CREATE_NEW refuses a name already taken instead of opening that file.
    created =
        ::CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (created == INVALID_HANDLE_VALUE) {
      last_error = ::GetLastError();
      // Only a taken name is worth another attempt; other errors end the loop at once.
      if (last_error != ERROR_FILE_EXISTS) break;
    }
  }
  if (created == INVALID_HANDLE_VALUE) throw io_error("create a temporary file for", path, last_error);
  HandleCloser file(created);
  try {
    std::error_code error;
    write_all(file.get(), bytes, error);
    if (error) throw io_error("write", path, static_cast<DWORD>(error.value()));
    // Flushed before the move, so the target's name does not come to point at content still in the
    // cache.
    if (!::FlushFileBuffers(file.get())) throw io_error("flush", path, ::GetLastError());
    // The handle must be closed before the move: a file open without sharing cannot be renamed.
    // release() keeps the destructor from closing it a second time.
    if (!::CloseHandle(file.release())) throw io_error("write", path, ::GetLastError());
    if (!::MoveFileExW(temp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
      throw io_error("replace", path, ::GetLastError());
  } catch (...) {
    std::error_code ignored;
    std::filesystem::remove(temp, ignored);
    throw;
  }
}

bool is_missing(const std::error_code& error) {
  return error.category() == std::system_category() &&
         (error.value() == ERROR_FILE_NOT_FOUND || error.value() == ERROR_PATH_NOT_FOUND);
}

std::string describe(const std::error_code& error) {
  if (error.category() == std::system_category())
    return windows::error_text(static_cast<DWORD>(error.value()));
  return error.message();
}

std::optional<std::int64_t> size_at(const std::filesystem::path& path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (path.empty() || !::GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data))
    return std::nullopt;
  // The high half is widened before the shift: high 1 and low 5 give 4294967301.
  return static_cast<std::int64_t>((static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) |
                                   data.nFileSizeLow);
}

// Failure is reported through error, not thrown. A reader needs an existing file and tolerates
// others writing or deleting it; a writer creates the file or empties an existing one, and shuts
// out other writers.
File File::open(const std::filesystem::path& path, Access access, std::error_code& error) {
  File file;
  const HANDLE handle =
      access == Access::Read
          ? ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                          nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr)
          : ::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                          CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    error.assign(static_cast<int>(::GetLastError()), std::system_category());
  } else {
    error.clear();
    file.handle_ = reinterpret_cast<std::intptr_t>(handle);
  }
  return file;
}

std::uint64_t File::size(std::error_code& error) const {
  LARGE_INTEGER size{};
  if (!::GetFileSizeEx(as_handle(handle_), &size)) {
    error.assign(static_cast<int>(::GetLastError()), std::system_category());
    return 0;
  }
  error.clear();
  return static_cast<std::uint64_t>(size.QuadPart);
}

std::size_t File::read_at(std::uint64_t offset, char* buffer, std::size_t length,
                          std::error_code& error) const {
  // The structure only carries the offset, split in two halves; open() asks for no overlapped
  // mode, so ReadFile still waits for the data.
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD got = 0;
  const DWORD wanted = static_cast<DWORD>(std::min<std::size_t>(length, 1U << 30));
  if (!::ReadFile(as_handle(handle_), buffer, wanted, &got, &at)) {
    const DWORD failure = ::GetLastError();
    // With an offset given, a read starting at or past the end fails with this code; callers get
    // zero bytes and no error.
    if (failure == ERROR_HANDLE_EOF) {
      error.clear();
      return 0;
    }
    error.assign(static_cast<int>(failure), std::system_category());
    return 0;
  }
  error.clear();
  return got;
}

void File::write_all(std::string_view bytes, std::error_code& error) {
  // The qualified name reaches the free function above; a bare write_all would find this member
  // instead.
  vexmoor::platform::write_all(as_handle(handle_), bytes, error);
}

void File::close() {
  // -1 is INVALID_HANDLE_VALUE as an integer; storing it makes a second close() do nothing.
  if (handle_ != -1) ::CloseHandle(as_handle(handle_));
  handle_ = -1;
}

}  // namespace vexmoor::platform

#endif  // _WIN32
