// System facts on Linux and other POSIX systems.
#ifndef _WIN32

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <clocale>
#include <csignal>
#include <cstdlib>
#include <algorithm>
#include <cwctype>
#include <thread>

#include "platform/system.hpp"

namespace vexmoor::platform {

std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::tm local_time(std::time_t when) {
  std::tm local{};
  localtime_r(&when, &local);
  return local;
}

bool is_alphanumeric(char32_t c) {
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
  if (utf8 == nullptr) return true;
  return iswalnum_l(static_cast<wint_t>(c), utf8) != 0;
}

void set_env(const char* name, const std::string& value) {
  ::setenv(name, value.c_str(), 1);
}

void unset_env(const char* name) {
  ::unsetenv(name);
}

std::filesystem::path home_dir() {
  if (auto home = env("HOME"); home && !home->empty()) return *home;
  return std::filesystem::current_path();
}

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
  ::syscall(SYS_ioprio_set, 1 /* IOPRIO_WHO_PROCESS */, static_cast<int>(tid), 3 << 13 /* IOPRIO_CLASS_IDLE */);
  // Not the idle policy: it gets next to nothing on a core the user keeps
  // busy, and the job that waits for this thread would never end.
}

unsigned usable_processor_count() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (::sched_getaffinity(0, sizeof allowed, &allowed) == 0) return std::max(1, CPU_COUNT(&allowed));
  return std::max(1u, std::thread::hardware_concurrency());
}

void ignore_broken_pipes() {
  ::signal(SIGPIPE, SIG_IGN);
}

void ignore_broken_pipes_on_this_thread() {
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
}

}  // namespace vexmoor::platform

#endif  // _WIN32
