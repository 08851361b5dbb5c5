// Children on Linux: the parent-death signal, the idle I/O class and a
// lowered scheduler group for quiet children, and a pidfd to learn the end.
#if !defined(_WIN32) && !VEXMOOR_PORTABLE_CHILDREN

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>

#include <fmt/format.h>
#include <boost/asio/steady_timer.hpp>

#include "common/errors.hpp"
#include "common/log.hpp"
#include "platform/child_process.hpp"
#include "platform/child_process_posix.hpp"
#include "platform/logs.hpp"

namespace vexmoor::platform {
namespace {

namespace sys = boost::system;
using posix_children::BACKGROUND_NICENESS;
using posix_children::system_reason;

// The kernel's I/O priority values (linux/ioprio.h, which glibc does not wrap).
constexpr int IOPRIO_WHO_PROCESS = 1;
constexpr int IOPRIO_IDLE = 3 << 13;  // class IDLE, shifted into place
constexpr int INPUT_PIPE_SIZE = 1 << 20;
// Unprivileged changes of a scheduler group's niceness are limited to one
// per 100 ms for the whole system; a refused one is tried again this often.
constexpr std::chrono::milliseconds AUTOGROUP_RETRY{50};
constexpr int AUTOGROUP_ATTEMPTS = 40;

// Sets the niceness of the scheduler group (autogroup) of a child that leads
// its own session; it weighs the whole group against the user's sessions.
// 0 when done or when there is nothing to do, else the errno value.
int lower_autogroup(pid_t pid) {
  const std::string path = fmt::format("/proc/{}/autogroup", pid);
  const int file = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (file < 0) return errno == ENOENT ? 0 : errno;  // a kernel without autogroups
  const std::string niceness = std::to_string(BACKGROUND_NICENESS);
  const int error = ::write(file, niceness.data(), niceness.size()) < 0 ? errno : 0;
  ::close(file);
  return error;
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

namespace posix_children {

bool open_pipe(int ends[2]) {
  return ::pipe2(ends, O_CLOEXEC) == 0;
}

void enlarge_input_pipe(int write_end) {
  ::fcntl(write_end, F_SETPIPE_SZ, INPUT_PIPE_SIZE);
}

void prepare_start() {}

void lower_io_priority() {
  ::syscall(SYS_ioprio_set, IOPRIO_WHO_PROCESS, 0, IOPRIO_IDLE);
}

bool die_with_service(pid_t service) {
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) return false;
  if (::getppid() != service) ::_exit(127);
  return true;
}

void close_descriptors_except(int keep) {
  if (keep > 3) ::syscall(SYS_close_range, 3U, static_cast<unsigned>(keep - 1), 0U);
  ::syscall(SYS_close_range, static_cast<unsigned>(keep + 1), ~0U, 0U);
}

}  // namespace posix_children

void ChildProcess::watch_end(asio::io_context& io, const std::shared_ptr<ChildProcess>& child,
                             ChildPriority priority) {
  const auto pid = static_cast<pid_t>(child->pid_);
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0)
    throw RuntimeFailure(fmt::format("Cannot watch {}: {}", child->program_, system_reason(errno)));
  child->exit_watch_.assign(pidfd);
  if (priority != ChildPriority::Background) return;
  // The exec is done, so is the child's setsid: its group is its own.
  const int error = lower_autogroup(pid);
  if (error == EAGAIN) {
    asio::co_spawn(io, lower_autogroup_later(child, pid), asio::detached);
  } else if (error != 0) {
    LOG_DEBUG(process_log(), "Cannot lower the scheduler group of {} (pid {}): {}", child->program_, pid,
              system_reason(error));
  }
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

#endif  // !_WIN32 && !VEXMOOR_PORTABLE_CHILDREN
