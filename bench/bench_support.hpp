/*
 * Measures wall time on a monotonic clock and reduces a set of measurements to one value.
 * run_direct brackets the life of one child process with a start point and seconds_since. The
 * resulting times are gathered in a vector and passed to median, which is percentile at 0.5. The
 * functions keep no state between calls.
 */
#pragma once
// Timing helpers shared by the benchmark programs.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace vexmoor::bench {

using Clock = std::chrono::steady_clock;

inline double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Runs argv directly (posix_spawn + waitpid), outputs to /dev/null, and gives
// the wall time.
inline double run_direct(const std::vector<std::string>& args, bool must_succeed = true) {
  std::vector<char*> argv;
  // The pointers borrow from args, which stays unchanged until the child has been waited for.
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const auto start = Clock::now();
  pid_t pid = 0;
  // posix_spawn does not search PATH, so args[0] has to be a path to the executable.
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0)
    throw std::runtime_error("spawn");
  int status = 0;
  waitpid(pid, &status, 0);
  const double elapsed = seconds_since(start);
  posix_spawn_file_actions_destroy(&actions);
  if (must_succeed && (!WIFEXITED(status) || WEXITSTATUS(status) != 0))
    throw std::runtime_error("direct run failed: " + args[0]);
  return elapsed;
}

inline double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  // With p = 0.5, three values give index 1 and four give index 2, the upper middle one. p = 1.0
  // would give size(), which the min pulls back to the last element. The list must not be empty.
  return values[std::min(values.size() - 1, static_cast<std::size_t>(p * values.size()))];
}

inline double median(std::vector<double> values) {
  return percentile(std::move(values), 0.5);
}

}  // namespace vexmoor::bench
