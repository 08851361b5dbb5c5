// Children where the system offers no pidfd and no parent-death signal
// (macOS; Linux builds it with VEXMOOR_PORTABLE_CHILDREN for its tests):
// the loop hears SIGCHLD and asks waitpid about its own children only, and a
// watcher process per child ends the child's process group once the service
// is gone, however it ended.
#if !defined(_WIN32) && VEXMOOR_PORTABLE_CHILDREN

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>

#include "common/errors.hpp"
#include "platform/child_process.hpp"
#include "platform/child_process_posix.hpp"

namespace vexmoor::platform {
namespace {

namespace sys = boost::system;

// Descriptors are closed up to the limit; past this a limit is taken as
// unlimited.
constexpr rlim_t MOST_DESCRIPTORS = 1 << 20;

// The highest descriptor number plus one, read before each fork: getrlimit
// is no call for a forked child of a threaded process.
std::atomic<int> descriptor_limit{0};

int current_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY ||
      limit.rlim_cur > MOST_DESCRIPTORS)
    return static_cast<int>(MOST_DESCRIPTORS);
  return static_cast<int>(limit.rlim_cur);
}

bool close_on_exec(int fd) {
  const int flags = ::fcntl(fd, F_GETFD);
  return flags >= 0 && ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) == 0;
}

// A pipe nobody writes to: its write end lives in the service only (closed
// on exec), so its read end ends when the service does. Made once, kept
// for the life of the process.
int service_end_pipe() {
  static int read_end = -1;
  static std::once_flag made;
  std::call_once(made, [] {
    int ends[2];
    if (posix_children::open_pipe(ends)) read_end = ends[0];
  });
  return read_end;
}

// The watcher's life, in a forked copy of the service (async-signal-safe
// calls only): it keeps nothing of the service open, so no output pipe,
// socket or file of the service outlives the service through it.
[[noreturn]] void watch_service(int service_end, pid_t group) {
  const int limit = descriptor_limit.load(std::memory_order_relaxed);
  for (int fd = 0; fd < limit; ++fd) {
    if (fd != service_end) ::close(fd);
  }
  // A group of its own: the terminal's Ctrl-C and Ctrl-Z reach the service, not the watcher.
  ::setpgid(0, 0);
  posix_children::reset_signals();
  char byte = 0;
  while (::read(service_end, &byte, 1) < 0 && errno == EINTR) {
  }
  // The service is gone. It ends a watcher as it reaps the child, and until
  // then the child's id, and with it the group id, is reserved: the group is
  // the child's own.
  ::kill(-group, SIGKILL);
  ::_exit(0);
}

// Makes system calls that SIGCHLD interrupts on other threads (a helper's
// read, a library's wait) continue instead of failing, and leaves out stops
// and continues, which end nothing.
void restart_calls_on_child_signal() {
  struct sigaction action {};
  if (::sigaction(SIGCHLD, nullptr, &action) != 0) return;
  action.sa_flags |= SA_RESTART | SA_NOCLDSTOP;
  ::sigaction(SIGCHLD, &action, nullptr);
}

// The loop's ear for SIGCHLD: each signal wakes every reap() waiting on this
// loop, each of which asks waitpid about its own child only (so children
// that other code started and waits for are left alone), and reaps the
// watchers that were ended. It waits for the signal only while somebody
// needs it, so a loop with nothing else to do still ends.
class ChildEnds : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;

  explicit ChildEnds(asio::io_context& io)
      : service(io), signals_(io, SIGCHLD), ended_(io, std::chrono::steady_clock::time_point::max()) {
    restart_calls_on_child_signal();
  }

  // Returns after the next SIGCHLD (or one that came while nobody listened).
  Task<void> next_end() {
    listen();
    sys::error_code ignored;
    co_await ended_.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }

  // Reaps an ended watcher now or at a later SIGCHLD.
  void reap_later(pid_t watcher) {
    if (reaped(watcher, shut_down_)) return;
    watchers_.push_back(watcher);
    listen();
  }

 private:
  static bool reaped(pid_t pid, bool block) {
    int status = 0;
    pid_t result = -1;
    do {
      result = ::waitpid(pid, &status, block ? 0 : WNOHANG);
    } while (result < 0 && errno == EINTR);
    return result != 0;
  }

  // A waiter that is woken listens again if its child has not ended yet.
  void listen() {
    if (listening_) return;
    listening_ = true;
    signals_.async_wait([this](const sys::error_code& ec, int) {
      listening_ = false;
      if (ec) return;  // the loop is shutting down
      ended_.cancel();
      std::erase_if(watchers_, [](pid_t watcher) { return reaped(watcher, false); });
      if (!watchers_.empty()) listen();
    });
  }

  // Watchers were killed already; their end takes no time worth a loop turn.
  void shutdown() override {
    shut_down_ = true;
    for (const pid_t watcher : watchers_) reaped(watcher, true);
    watchers_.clear();
  }

  asio::signal_set signals_;
  asio::steady_timer ended_;
  std::vector<pid_t> watchers_;
  bool listening_ = false;
  bool shut_down_ = false;
};

}  // namespace

namespace posix_children {

bool open_pipe(int ends[2]) {
  if (::pipe(ends) != 0) return false;
  if (close_on_exec(ends[0]) && close_on_exec(ends[1])) return true;
  const int error = errno;
  ::close(ends[0]);
  ::close(ends[1]);
  errno = error;
  return false;
}

// The system sizes the pipe itself.
void enlarge_input_pipe(int) {}

void prepare_start() {
  descriptor_limit.store(current_descriptor_limit(), std::memory_order_relaxed);
  service_end_pipe();
}

// Niceness is all there is.
void lower_io_priority() {}

// The watcher takes the place of the signal.
bool die_with_service(pid_t) {
  return true;
}

void close_descriptors_except(int keep) {
  const int limit = descriptor_limit.load(std::memory_order_relaxed);
  for (int fd = STDERR_FILENO + 1; fd < limit; ++fd) {
    if (fd != keep) ::close(fd);
  }
}

}  // namespace posix_children

ChildWatcher::~ChildWatcher() {
  sys::error_code ignored;
  close(ignored);
}

bool ChildWatcher::start(std::int64_t group) {
  const int service_end = service_end_pipe();
  if (service_end < 0) return false;
  const pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) watch_service(service_end, static_cast<pid_t>(group));
  pid_ = pid;
  return true;
}

void ChildWatcher::close(sys::error_code& ec) {
  ec.clear();
  if (pid_ == 0) return;
  ::kill(static_cast<pid_t>(pid_), SIGKILL);
  asio::use_service<ChildEnds>(io_).reap_later(static_cast<pid_t>(pid_));
  pid_ = 0;
}

void ChildProcess::watch_end(asio::io_context& io, const std::shared_ptr<ChildProcess>& child,
                             ChildPriority) {
  // SIGCHLD is handled from here on; an end before reap() first asks is
  // found by waitpid all the same.
  asio::use_service<ChildEnds>(io);
  if (!child->exit_watch_.start(child->pid_))
    throw RuntimeFailure(
        fmt::format("Cannot watch {}: {}", child->program_, posix_children::system_reason(errno)));
}

Task<void> ChildProcess::reap() {
  // Asking before each wait matters: a SIGCHLD that came before the wait
  // began has woken nobody.
  auto& ends = asio::use_service<ChildEnds>(exit_watch_.io());
  while (!try_collect(false)) co_await ends.next_end();
}

}  // namespace vexmoor::platform

#endif  // !_WIN32 && VEXMOOR_PORTABLE_CHILDREN
