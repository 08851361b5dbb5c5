// Children on Linux: fork and exec with the outputs on pipes, a process
// group per child (a session per quiet child), the parent-death signal, and
// a pidfd to learn the end.
#ifndef _WIN32

#include "platform/child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <system_error>

#include <boost/asio/steady_timer.hpp>
#include <fmt/format.h>

#include "common/errors.hpp"
#include "common/log.hpp"
#include "platform/logs.hpp"

namespace vexmoor::platform {
namespace {

namespace sys = boost::system;

// The kernel's I/O priority values (linux/ioprio.h, which glibc does not wrap).
constexpr int IOPRIO_WHO_PROCESS = 1;
constexpr int IOPRIO_IDLE = 3 << 13;  // class IDLE, shifted into place
constexpr int INPUT_PIPE_SIZE = 1 << 20;
constexpr int BACKGROUND_NICENESS = 19;
// Unprivileged changes of a scheduler group's niceness are limited to one
// per 100 ms for the whole system; a refused one is tried again this often.
constexpr std::chrono::milliseconds AUTOGROUP_RETRY{50};
constexpr int AUTOGROUP_ATTEMPTS = 40;

std::string system_reason(int error) {
  return std::system_category().message(error);
}

// Owns one raw descriptor until it is handed to Asio.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = other.release();
    }
    return *this;
  }
  ~UniqueFd() { reset(); }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

struct Pipe {
  UniqueFd read_end;
  UniqueFd write_end;
};

// Both ends close on exec: only the dup2 of the spawn actions reaches the child.
Pipe make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw RuntimeFailure("Cannot create a pipe: " + system_reason(errno));
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// Between fork and exec: async-signal-safe calls only. Any failure is
// written to `report` (closed by a successful exec) as an errno value.
[[noreturn]] void report_and_exit(int report) {
  const int reason = errno;
  [[maybe_unused]] const auto written = ::write(report, &reason, sizeof reason);
  ::_exit(127);
}

[[noreturn]] void exec_child(const char* program, char* const* arguments, int input, int output, int error,
                             int report, pid_t parent, ChildPriority priority) {
  const auto fail = [report]() { report_and_exit(report); };
  if (priority == ChildPriority::Background) {
    // A session of its own is also a process group of its own (signals
    // reach whatever the child starts) and, where the kernel groups tasks
    // by session, a scheduler group of its own: the spawn lowers that
    // group's weight, so the user's sessions are not shared with it.
    if (::setsid() < 0) fail();
    // Niceness, not the idle policy: an idle task gets next to nothing on a core
    // the user keeps busy, so a job would never end. Raising one's own
    // niceness cannot fail; an I/O class the kernel lacks leaves the child
    // at the default class, which is no reason not to run.
    ::setpriority(PRIO_PROCESS, 0, BACKGROUND_NICENESS);
    ::syscall(SYS_ioprio_set, IOPRIO_WHO_PROCESS, 0, IOPRIO_IDLE);
  } else {
    // Own process group, so signals reach whatever the child starts itself.
    ::setpgid(0, 0);
  }
  // A service killed outright must not leave FFmpeg writing files.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail();
  if (::getppid() != parent) ::_exit(127);
  // Default signal handling and an empty mask, whatever the service set.
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  for (int signal = 1; signal < NSIG; ++signal) ::sigaction(signal, &default_action, nullptr);
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  if (::dup2(input, STDIN_FILENO) < 0 || ::dup2(output, STDOUT_FILENO) < 0 ||
      ::dup2(error, STDERR_FILENO) < 0)
    fail();
  // Descriptors opened by libraries without O_CLOEXEC must not leak either.
  if (report > 3) ::syscall(SYS_close_range, 3U, static_cast<unsigned>(report - 1), 0U);
  ::syscall(SYS_close_range, static_cast<unsigned>(report + 1), ~0U, 0U);
  ::execvp(program, arguments);
  report_and_exit(report);
}

// Sets the niceness of the scheduler group (autogroup) of a child that leads
// its own session; it weighs the whole group against the user's sessions.
// 0 when done or when there is nothing to do, else the errno value.
int lower_autogroup(pid_t pid) {
  const std::string path = fmt::format("/proc/{}/autogroup", pid);
  UniqueFd file(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
  if (file.get() < 0) return errno == ENOENT ? 0 : errno;  // a kernel without autogroups
  const std::string niceness = std::to_string(BACKGROUND_NICENESS);
  if (::write(file.get(), niceness.data(), niceness.size()) < 0) return errno;
  return 0;
}

// Tries again on the loop while the kernel's rate limit refuses the change,
// until the child has ended.
Task<void> lower_autogroup_later(std::weak_ptr<ChildProcess> weak, pid_t pid) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (int attempt = 0; attempt < AUTOGROUP_ATTEMPTS; ++attempt) {
    timer.expires_after(AUTOGROUP_RETRY);
    sys::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    const auto child = weak.lock();
    if (ec || !child || child->reaped()) co_return;
    const int error = lower_autogroup(pid);
    if (error == 0) co_return;
    if (error != EAGAIN) {
      LOG_DEBUG(process_log(), "Cannot lower the scheduler group of {} (pid {}): {}", child->program(), pid,
                system_reason(error));
      co_return;
    }
  }
}

}  // namespace

std::shared_ptr<ChildProcess> ChildProcess::spawn(asio::io_context& io, const std::vector<std::string>& argv,
                                                  ChildPriority priority, bool with_input) {
  if (argv.empty() || argv.front().empty())
    throw FileNotFoundFailure("Cannot start a child process: no program given");
  const std::string& program = argv.front();

  Pipe out = make_pipe();
  Pipe err = make_pipe();
  Pipe in;
  if (with_input) {
    in = make_pipe();
    // Frames of several megabytes go through it: fewer, larger writes.
    ::fcntl(in.write_end.get(), F_SETPIPE_SZ, INPUT_PIPE_SIZE);
  } else {
    in.read_end = UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (in.read_end.get() < 0) throw RuntimeFailure("Cannot open /dev/null: " + system_reason(errno));
  }

  std::vector<char*> arguments;
  arguments.reserve(argv.size() + 1);
  for (const auto& argument : argv) arguments.push_back(const_cast<char*>(argument.c_str()));
  arguments.push_back(nullptr);

  Pipe report = make_pipe();
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) throw RuntimeFailure(fmt::format("Cannot start {}: {}", program, system_reason(errno)));
  if (pid == 0) {
    exec_child(program.c_str(), arguments.data(), in.read_end.get(), out.write_end.get(), err.write_end.get(),
               report.write_end.get(), parent, priority);
  }
  report.write_end.reset();
  // Closed by the exec on success; an errno value when the program did not start.
  int child_error = 0;
  ssize_t got = 0;
  do {
    got = ::read(report.read_end.get(), &child_error, sizeof child_error);
  } while (got < 0 && errno == EINTR);
  if (got == static_cast<ssize_t>(sizeof child_error)) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    throw FileNotFoundFailure(fmt::format("Cannot start {}: {}", program, system_reason(child_error)));
  }
  out.write_end.reset();
  err.write_end.reset();
  in.read_end.reset();

  // From here the destructor kills and reaps the child if anything fails.
  std::shared_ptr<ChildProcess> child(new ChildProcess(io, pid, program));
  UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (pidfd.get() < 0)
    throw RuntimeFailure(fmt::format("Cannot watch {}: {}", program, system_reason(errno)));
  child->exit_watch_.assign(pidfd.get());
  pidfd.release();
  child->stdout_pipe_.assign(out.read_end.get());
  out.read_end.release();
  child->stderr_pipe_.assign(err.read_end.get());
  err.read_end.release();
  if (with_input) {
    child->stdin_pipe_.assign(in.write_end.get());
    in.write_end.release();
  }

  add_to_registry(child);
  if (priority == ChildPriority::Background) {
    // The exec is done, so is the child's setsid: its group is its own.
    const int error = lower_autogroup(pid);
    if (error == EAGAIN) {
      asio::co_spawn(io, lower_autogroup_later(child, pid), asio::detached);
    } else if (error != 0) {
      LOG_DEBUG(process_log(), "Cannot lower the scheduler group of {} (pid {}): {}", program, pid,
                system_reason(error));
    }
  }
  LOG_DEBUG(process_log(), "Started {} (pid {})", program, pid);
  return child;
}

ChildProcess::~ChildProcess() {
  if (reaped_) return;  // already out of the registry; the id may be someone else's now
  ::kill(-static_cast<pid_t>(pid_), SIGKILL);
  try_collect(true);
}

void ChildProcess::terminate() {
  signal_group(SIGTERM);
}

void ChildProcess::kill() {
  signal_group(SIGKILL);
}

void ChildProcess::signal_group(int signal) {
  // Until it is reaped, the child's id stays reserved, so the group id cannot
  // name anybody else's processes.
  if (!reaped_) ::kill(-static_cast<pid_t>(pid_), signal);
}

bool ChildProcess::try_collect(bool block) {
  int status = 0;
  pid_t result = -1;
  do {
    result = ::waitpid(static_cast<pid_t>(pid_), &status, block ? 0 : WNOHANG);
  } while (result < 0 && errno == EINTR);
  if (result == 0) return false;
  if (result == pid_) {
    exit_code_ = WIFSIGNALED(status) ? -WTERMSIG(status) : WEXITSTATUS(status);
  } else {
    LOG_ERROR(process_log(), "Lost the exit status of {} (pid {}): {}", program_, pid_, system_reason(errno));
  }
  mark_reaped();
  return true;
}

Task<void> ChildProcess::reap() {
  // Checking before each wait matters: the pidfd is watched edge-triggered,
  // so an end that happened while nobody waited is seen only by waitpid.
  while (!try_collect(false)) {
    sys::error_code ec;
    co_await exit_watch_.async_wait(asio::posix::stream_descriptor::wait_read,
                                    asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted) co_return;  // loop torn down; the destructor reaps
    if (ec) {
      LOG_ERROR(process_log(), "Cannot watch {} (pid {}): {}; killing it", program_, pid_, ec.message());
      kill();
      try_collect(true);
      co_return;
    }
  }
}

}  // namespace vexmoor::platform

#endif  // _WIN32
