// Narrow file names on Windows: the short name stands in for a path whose
// letters the code page cannot hold.
#ifdef _WIN32

#include <windows.h>

#include <algorithm>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/narrow_paths.hpp"
#include "platform/system.hpp"

namespace vexmoor::platform {
namespace {

bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// The short name, or nothing when the system gives none.
std::optional<std::wstring> short_name(const std::wstring& path) {
  std::vector<wchar_t> buffer(MAX_PATH);
  for (;;) {
    const DWORD length = ::GetShortPathNameW(path.c_str(), buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0) return std::nullopt;
    if (length < buffer.size()) return std::wstring(buffer.data(), length);
    buffer.resize(length);
  }
}

}  // namespace

std::string path_for_narrow_open(const std::filesystem::path& path) {
  const std::string full = utf8_of(path);
  if (is_ascii(full)) return full;
  if (const auto shortened = short_name(path.wstring())) {
    const std::string text = utf8_of(std::filesystem::path(*shortened));
    if (is_ascii(text)) return text;
  }
  return full;
}

}  // namespace vexmoor::platform

#endif  // _WIN32
