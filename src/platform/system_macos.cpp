// System facts that macOS keeps its own way: quality-of-service classes in
// place of per-thread niceness, the executable's path from dyld, and no CA
// bundle in a file that the system keeps up to date (the shipped one is used).
#ifdef __APPLE__

#include <mach-o/dyld.h>
#include <pthread/qos.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <thread>

#include "platform/system.hpp"

namespace vexmoor::platform {

std::filesystem::path executable_dir() {
  std::uint32_t size = 0;
  _NSGetExecutablePath(nullptr, &size);
  std::string path(size, '\0');
  if (_NSGetExecutablePath(path.data(), &size) != 0) return std::filesystem::current_path();
  path.resize(path.find('\0'));
  std::error_code ec;
  // The path the program was started by may go through links.
  const auto exe = std::filesystem::canonical(path, ec);
  return ec ? std::filesystem::path(path).parent_path() : exe.parent_path();
}

std::optional<std::filesystem::path> system_ca_bundle() {
  return std::nullopt;
}

void make_this_thread_background() {
  // A thread has no niceness of its own here. The utility class runs behind
  // the user's programs but is not starved by them as the background class
  // would be, which also throttles its I/O.
  pthread_set_qos_class_self_np(QOS_CLASS_UTILITY, 0);
}

unsigned usable_processor_count() {
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace vexmoor::platform

#endif  // __APPLE__
