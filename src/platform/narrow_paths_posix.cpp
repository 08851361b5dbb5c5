// Narrow file names on POSIX systems: bytes are names, UTF-8 passes as is.
#ifndef _WIN32

#include "platform/narrow_paths.hpp"

#include "platform/system.hpp"

namespace vexmoor::platform {

std::string path_for_narrow_open(const std::filesystem::path& path) {
  return utf8_of(path);
}

}  // namespace vexmoor::platform

#endif  // !_WIN32
