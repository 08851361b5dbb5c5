// System facts on Linux, macOS and other POSIX systems; those that differ
// between Linux and macOS are in system_linux.cpp and system_macos.cpp.
#ifndef _WIN32

#include <pthread.h>
#include <unistd.h>

#include <clocale>
#include <csignal>
#include <cstdlib>
#include <cwctype>
#ifdef __APPLE__
#include <xlocale.h>
#endif

#include "platform/system.hpp"

namespace vexmoor::platform {

std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  // Copied at once, because a later change to the environment may invalidate getenv's pointer.
  return std::string(value);
}

std::tm local_time(std::time_t when) {
  std::tm local{};
  localtime_r(&when, &local);
  return local;
}

bool is_alphanumeric(char32_t c) {
  // macOS names its locale without a language.
  static const locale_t utf8 = [] {
    const locale_t c_utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
    return c_utf8 != nullptr ? c_utf8 : newlocale(LC_CTYPE_MASK, "UTF-8", nullptr);
  }();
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
  // An empty HOME counts as unset and gives the working folder.
  if (auto home = env("HOME"); home && !home->empty()) return *home;
  return std::filesystem::current_path();
}

void ignore_broken_pipes() {
  ::signal(SIGPIPE, SIG_IGN);
}

// Blocks SIGPIPE in the calling thread's mask, so a write to a closed pipe returns EPIPE there;
// threads it starts afterwards inherit the mask.
void ignore_broken_pipes_on_this_thread() {
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
}

}  // namespace vexmoor::platform

#endif  // _WIN32
