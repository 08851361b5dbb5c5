// System facts on Windows: the environment read and written as UTF-16, the
// executable's folder from the module, no broken-pipe signal to ignore.
#ifdef _WIN32

#include <windows.h>

#include <algorithm>
#include <cstdlib>
#include <cwctype>
#include <thread>
#include <vector>

#include "platform/system.hpp"
#include "platform/windows_text.hpp"

namespace vexmoor::platform {

std::optional<std::string> env(const char* name) {
  const wchar_t* value = ::_wgetenv(windows::widen(name).c_str());
  if (value == nullptr) return std::nullopt;
  return windows::narrow(value);
}

std::tm local_time(std::time_t when) {
  std::tm local{};
  localtime_s(&local, &when);
  return local;
}

// wchar_t holds UTF-16 units here: code points beyond them count as letters.
bool is_alphanumeric(char32_t c) {
  if (c > 0xFFFF) return true;
  return std::iswalnum(static_cast<wint_t>(c)) != 0;
}

void set_env(const char* name, const std::string& value) {
  ::_wputenv_s(windows::widen(name).c_str(), windows::widen(value).c_str());
}

void unset_env(const char* name) {
  ::_wputenv_s(windows::widen(name).c_str(), L"");
}

std::filesystem::path home_dir() {
  if (auto home = env("USERPROFILE"); home && !home->empty()) return path_from_utf8(*home);
  return std::filesystem::current_path();
}

std::filesystem::path executable_dir() {
  std::vector<wchar_t> buffer(MAX_PATH);
  for (;;) {
    const DWORD length = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0) return std::filesystem::current_path();
    if (length < buffer.size())
      return std::filesystem::path(std::wstring(buffer.data(), length)).parent_path();
    buffer.resize(buffer.size() * 2);
  }
}

// Windows keeps its certificates in a store, not a file: the bundle shipped
// beside the executable is used.
std::optional<std::filesystem::path> system_ca_bundle() {
  return std::nullopt;
}

void ignore_broken_pipes() {}

void ignore_broken_pipes_on_this_thread() {}

void make_this_thread_background() {
  ::SetThreadPriority(::GetCurrentThread(), THREAD_PRIORITY_IDLE);
}

unsigned usable_processor_count() {
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace vexmoor::platform

#endif  // _WIN32
