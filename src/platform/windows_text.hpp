#pragma once
// UTF-8 text to and from the UTF-16 of Windows' wide functions, and the
// system's words for an error code. Inside the platform layer only.
#ifdef _WIN32

#include <string>
#include <string_view>

namespace vexmoor::platform::windows {

// Invalid UTF-8 bytes become U+FFFD; invalid UTF-16 (lone surrogates) too.
std::wstring widen(std::string_view utf8);
std::string narrow(std::wstring_view utf16);

// The system's message for a GetLastError() code, as UTF-8.
std::string error_text(unsigned long code);

}  // namespace vexmoor::platform::windows

#endif  // _WIN32
