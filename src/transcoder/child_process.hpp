#pragma once
// One started child process and the registry of running children. The
// child runs in its own process group, so a kill also reaches whatever it
// started itself (a shell's sleep holding the pipes open); its end is learnt
// from a pidfd on the event loop, never from a blocking wait.
#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

#include "common/asio.hpp"

namespace vexmoor::transcoder {

// A one-shot flag that coroutines of one event loop can wait for.
class LoopFlag {
 public:
  explicit LoopFlag(const asio::any_io_executor& executor);
  // Sets the flag and wakes every waiter.
  void set();
  bool is_set() const { return set_; }
  // Returns once the flag is set.
  Task<void> wait();

 private:
  asio::steady_timer timer_;
  bool set_ = false;
};

class ChildProcess {
 public:
  // Starts `argv` (argv[0] a path, or a name looked up on PATH) with standard
  // input on /dev/null and both outputs on pipes, closing every other
  // descriptor in the child. Throws FileNotFoundFailure with the system's
  // reason when the program cannot be started.
  static std::shared_ptr<ChildProcess> spawn(asio::io_context& io, const std::vector<std::string>& argv);

  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // Kills and reaps a child that was never reaped (a loop torn down early),
  // so no zombie is left behind.
  ~ChildProcess();

  pid_t pid() const { return pid_; }
  const std::string& program() const { return program_; }
  bool reaped() const { return reaped_; }
  // The exit status, or minus the signal number; absent until reaped.
  std::optional<int> exit_code() const { return exit_code_; }

  // Read ends of the child's standard output and standard error.
  asio::posix::stream_descriptor& stdout_pipe() { return stdout_pipe_; }
  asio::posix::stream_descriptor& stderr_pipe() { return stderr_pipe_; }
  // Stops reading both outputs; pending reads end with operation_aborted.
  void close_pipes();

  // Sends `signal` to the child's process group; nothing once reaped.
  void signal_group(int signal);

  // Waits until the child has ended and reaps it. Exactly one caller.
  Task<void> reap();
  // Waits until reap() has collected the child.
  Task<void> wait_reaped() { return reaped_flag_.wait(); }

 private:
  ChildProcess(asio::io_context& io, pid_t pid, std::string program);
  // Collects the exit status when the child has ended; true once reaped.
  bool try_collect(bool block);
  void mark_reaped();

  pid_t pid_;
  std::string program_;
  bool reaped_ = false;
  std::optional<int> exit_code_;
  asio::posix::stream_descriptor pidfd_;
  asio::posix::stream_descriptor stdout_pipe_;
  asio::posix::stream_descriptor stderr_pipe_;
  LoopFlag reaped_flag_;
};

}  // namespace vexmoor::transcoder
