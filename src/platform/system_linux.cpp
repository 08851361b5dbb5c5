// System facts that Linux keeps its own way: threads scheduled as
// processes, affinity masks, /proc and the system's CA bundle.
#if !defined(_WIN32) && !defined(__APPLE__)

#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "platform/system.hpp"

namespace vexmoor::platform {

std::filesystem::path executable_dir() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::current_path() : exe.parent_path();
}

std::optional<std::filesystem::path> system_ca_bundle() {
  return std::filesystem::path("/etc/ssl/certs/ca-certificates.crt");
}

void make_this_thread_background() {
  // Linux schedules threads as processes: 0 and the thread id name this one.
  const auto tid = static_cast<id_t>(::syscall(SYS_gettid));
  ::setpriority(PRIO_PROCESS, tid, 19);
  ::syscall(SYS_ioprio_set, 1 /* IOPRIO_WHO_PROCESS */, static_cast<int>(tid),
            3 << 13 /* IOPRIO_CLASS_IDLE */);
  // Not the idle policy: it gets next to nothing on a core the user keeps
  // busy, and the job that waits for this thread would never end.
}

unsigned usable_processor_count() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (::sched_getaffinity(0, sizeof allowed, &allowed) == 0) return std::max(1, CPU_COUNT(&allowed));
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace vexmoor::platform

#endif  // !_WIN32 && !__APPLE__
