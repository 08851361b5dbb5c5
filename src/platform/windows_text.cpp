/*
 * Converts between UTF-8 and UTF-16 in two calls each: the first asks for the size, the second
 * fills a string of that size. error_text() builds on narrow() to turn the system's wide messages
 * into UTF-8.
 */
#ifdef _WIN32

#include "platform/windows_text.hpp"

#include <windows.h>

#include <fmt/format.h>

namespace vexmoor::platform::windows {

std::wstring widen(std::string_view utf8) {
  // The conversion call rejects a length of zero, so empty text returns early.
  if (utf8.empty()) return {};
  const int size = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(size), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), wide.data(), size);
  return wide;
}

std::string narrow(std::wstring_view utf16) {
  if (utf16.empty()) return {};
  const int size = ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), nullptr, 0,
                                         nullptr, nullptr);
  std::string text(static_cast<std::size_t>(size), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), text.data(), size, nullptr,
                        nullptr);
  return text;
}

std::string error_text(unsigned long code) {
  wchar_t* message = nullptr;
  // The system allocates the message, which LocalFree must release. Inserts such as %1 stay as
  // text because no arguments are passed.
  const DWORD length = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
      code, 0, reinterpret_cast<wchar_t*>(&message), 0, nullptr);
  std::string text = length > 0 ? narrow(std::wstring_view(message, length)) : fmt::format("error {}", code);
  if (message != nullptr) ::LocalFree(message);
  // Trims the ending so the text fits inside a longer message: "Access is denied.\r\n" becomes
  // "Access is denied".
  while (!text.empty() &&
         (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.'))
    text.pop_back();
  return text;
}

}  // namespace vexmoor::platform::windows

#endif  // _WIN32
