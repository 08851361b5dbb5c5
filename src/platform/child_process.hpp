#pragma once
// One started child process and the registry of running children. A kill
// also reaches whatever the child started itself (a shell's sleep holding
// the pipes open), and children die with the service even when it is killed:
// on Linux through a process group (a session for a quiet one) per child and
// the parent-death signal, where there is no such signal (macOS, and Linux
// built with VEXMOOR_PORTABLE_CHILDREN) through a watcher process per child
// that ends the group once the service is gone, on Windows through a job
// object per child that ends with its last handle. The end of a child is
// learnt on the event loop, never from a blocking wait.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#ifdef _WIN32
#include <boost/asio/windows/object_handle.hpp>
#include <boost/asio/windows/stream_handle.hpp>
#else
#include <boost/asio/posix/stream_descriptor.hpp>
#endif

#include "common/asio.hpp"

namespace vexmoor::platform {

// The read end of a child's output, read with async_read_some.
#ifdef _WIN32
using OutputPipe = asio::windows::stream_handle;
#else
using OutputPipe = asio::posix::stream_descriptor;
#endif
// The write end of a child's standard input, written with async_write_some.
using InputPipe = OutputPipe;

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

#if !defined(_WIN32) && VEXMOOR_PORTABLE_CHILDREN
// The watcher process of one child, where the system has no parent-death
// signal: a copy of the service that holds nothing but a pipe whose other
// end only the service holds, and kills the child's process group when that
// pipe ends, that is when the service is gone, however it ended.
class ChildWatcher {
 public:
  explicit ChildWatcher(asio::io_context& io) : io_(io) {}
  ChildWatcher(const ChildWatcher&) = delete;
  ChildWatcher& operator=(const ChildWatcher&) = delete;
  ~ChildWatcher();

  asio::io_context& io() const { return io_; }
  // Starts the watcher of process group `group`; false with errno set when
  // it cannot.
  bool start(std::int64_t group);
  // Ends the watcher (the child is gone); it is reaped on the loop.
  void close(boost::system::error_code& ec);

 private:
  asio::io_context& io_;
  std::int64_t pid_ = 0;
};
#endif

// How much of the machine a child may take: Background is the lowest CPU
// and I/O priority that still lets it run beside the user's busy programs
// (on Linux nice 19 and the idle I/O class, in a session of its own whose
// scheduler group gets the same niceness; on macOS nice 19 in a session of
// its own, with no I/O class; on Windows the idle priority class), so that
// the user's own work comes first.
enum class ChildPriority { Normal, Background };

class ChildProcess {
 public:
  // Starts `argv` (argv[0] a path, or a name looked up on PATH) with standard
  // input on the null device (on a pipe with `with_input`) and both outputs
  // on pipes; the child inherits nothing else. On Windows the arguments reach the child as they are,
  // quoted by the rules its C runtime reads them with. Throws FileNotFoundFailure with the system's
  // reason when the program cannot be started.
  static std::shared_ptr<ChildProcess> spawn(asio::io_context& io, const std::vector<std::string>& argv,
                                             ChildPriority priority = ChildPriority::Normal,
                                             bool with_input = false);

  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // Kills and reaps a child that was never reaped (a loop torn down early),
  // so no zombie is left behind.
  ~ChildProcess();

  std::int64_t pid() const { return pid_; }
  const std::string& program() const { return program_; }
  bool reaped() const { return reaped_; }
  // The exit status, or minus the signal number; absent until reaped.
  std::optional<int> exit_code() const { return exit_code_; }

  // Read ends of the child's standard output and standard error.
  OutputPipe& stdout_pipe() { return stdout_pipe_; }
  OutputPipe& stderr_pipe() { return stderr_pipe_; }
  // Write end of the child's standard input; open only when spawned
  // `with_input`. Closing it ends the child's input.
  InputPipe& stdin_pipe() { return stdin_pipe_; }
  // Stops reading both outputs and closes the input; pending reads and
  // writes end with operation_aborted.
  void close_pipes();

  // Asks the child and what it started to stop (SIGTERM; on Windows, which
  // has no such request for a program without a window, it ends them);
  // nothing once reaped.
  void terminate();
  // Ends the child and what it started at once; nothing once reaped.
  void kill();

  // Waits until the child has ended and reaps it. Exactly one caller.
  Task<void> reap();
  // Waits until reap() has collected the child.
  Task<void> wait_reaped() { return reaped_flag_.wait(); }

 private:
#ifdef _WIN32
  using ExitWatch = asio::windows::object_handle;  // the process handle
#elif VEXMOOR_PORTABLE_CHILDREN
  using ExitWatch = ChildWatcher;  // the end comes with SIGCHLD
#else
  using ExitWatch = asio::posix::stream_descriptor;  // a pidfd
#endif
  ChildProcess(asio::io_context& io, std::int64_t pid, std::string program);
  static void add_to_registry(const std::shared_ptr<ChildProcess>& child);
#ifndef _WIN32
  // Sets up what learns the end of a started child and what ends it with
  // the service.
  static void watch_end(asio::io_context& io, const std::shared_ptr<ChildProcess>& child,
                        ChildPriority priority);
#endif
  // Collects the exit status when the child has ended; true once reaped.
  bool try_collect(bool block);
  void mark_reaped();
#ifdef _WIN32
  void end_job();
  void* job_ = nullptr;  // the child's job object
#else
  void signal_group(int signal);
#endif

  std::int64_t pid_;
  std::string program_;
  bool reaped_ = false;
  std::optional<int> exit_code_;
  ExitWatch exit_watch_;
  OutputPipe stdout_pipe_;
  OutputPipe stderr_pipe_;
  InputPipe stdin_pipe_;
  LoopFlag reaped_flag_;
};

// Asks every running child to stop, kills those still running after
// `grace`, and returns once all of them have ended.
Task<void> stop_all_children(asio::io_context& io, std::chrono::milliseconds grace);

// Number of children currently running.
std::size_t running_child_count();

}  // namespace vexmoor::platform
