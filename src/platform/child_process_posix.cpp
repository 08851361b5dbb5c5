// Children on POSIX systems: fork and exec with the outputs on pipes and a
// process group per child (a session per quiet child). How the end is
// learnt and how children die with the service differ per system
// (child_process_posix.hpp).
#ifndef _WIN32

#include "platform/child_process_posix.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/errors.hpp"
#include "common/log.hpp"
#include "platform/child_process.hpp"
#include "platform/logs.hpp"

namespace vexmoor::platform {
namespace {

using posix_children::BACKGROUND_NICENESS;
using posix_children::system_reason;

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

// Both ends close on exec: only the dup2 in the child reaches the program.
Pipe make_pipe() {
  int fds[2];
  if (!posix_children::open_pipe(fds)) throw RuntimeFailure("Cannot create a pipe: " + system_reason(errno));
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
    posix_children::lower_io_priority();
  } else {
    // Own process group, so signals reach whatever the child starts itself.
    ::setpgid(0, 0);
  }
  // A service killed outright must not leave FFmpeg writing files.
  if (!posix_children::die_with_service(parent)) fail();
  posix_children::reset_signals();
  if (::dup2(input, STDIN_FILENO) < 0 || ::dup2(output, STDOUT_FILENO) < 0 ||
      ::dup2(error, STDERR_FILENO) < 0)
    fail();
  // Descriptors opened by libraries without O_CLOEXEC must not leak either.
  posix_children::close_descriptors_except(report);
  ::execvp(program, arguments);
  report_and_exit(report);
}

std::vector<char*> argument_vector(const std::vector<std::string>& argv) {
  std::vector<char*> arguments;
  arguments.reserve(argv.size() + 1);
  for (const auto& argument : argv) arguments.push_back(const_cast<char*>(argument.c_str()));
  arguments.push_back(nullptr);
  return arguments;
}

// Waits until the exec closes `report`; throws with the child's reason when
// the program did not start (the child is reaped then).
void check_started(pid_t pid, const std::string& program, UniqueFd report) {
  int child_error = 0;
  ssize_t got = 0;
  do {
    got = ::read(report.get(), &child_error, sizeof child_error);
  } while (got < 0 && errno == EINTR);
  if (got != static_cast<ssize_t>(sizeof child_error)) return;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  throw FileNotFoundFailure(fmt::format("Cannot start {}: {}", program, system_reason(child_error)));
}

}  // namespace

namespace posix_children {

std::string system_reason(int error) {
  return std::system_category().message(error);
}

void reset_signals() {
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  for (int signal = 1; signal < NSIG; ++signal) ::sigaction(signal, &default_action, nullptr);
  sigset_t none;
  sigemptyset(&none);  // a macro on some systems
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

}  // namespace posix_children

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
    posix_children::enlarge_input_pipe(in.write_end.get());
  } else {
    in.read_end = UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (in.read_end.get() < 0) throw RuntimeFailure("Cannot open /dev/null: " + system_reason(errno));
  }
  std::vector<char*> arguments = argument_vector(argv);

  Pipe report = make_pipe();
  posix_children::prepare_start();
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) throw RuntimeFailure(fmt::format("Cannot start {}: {}", program, system_reason(errno)));
  if (pid == 0) {
    exec_child(program.c_str(), arguments.data(), in.read_end.get(), out.write_end.get(), err.write_end.get(),
               report.write_end.get(), parent, priority);
  }
  report.write_end.reset();
  check_started(pid, program, std::move(report.read_end));
  out.write_end.reset();
  err.write_end.reset();
  in.read_end.reset();

  // From here the destructor kills and reaps the child if anything fails.
  std::shared_ptr<ChildProcess> child(new ChildProcess(io, pid, program));
  child->stdout_pipe_.assign(out.read_end.get());
  out.read_end.release();
  child->stderr_pipe_.assign(err.read_end.get());
  err.read_end.release();
  if (with_input) {
    child->stdin_pipe_.assign(in.write_end.get());
    in.write_end.release();
  }
  watch_end(io, child, priority);

  add_to_registry(child);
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

}  // namespace vexmoor::platform

#endif  // _WIN32
