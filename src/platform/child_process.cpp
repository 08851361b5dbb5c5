/*
 * Tracks started children by process id and stops them together, without locks because the loop
 * thread alone touches the shared state. Timers serve as condition variables here: a wait ends on
 * cancel or expiry, and the waiting coroutine then checks its condition again. Reaping a child
 * takes it out of the registry and wakes both the coroutines waiting for that child and a running
 * stop of all children.
 */
#include "platform/child_process.hpp"

#include <chrono>
#include <unordered_map>

#include "common/log.hpp"
#include "platform/logs.hpp"

namespace vexmoor::platform {
namespace {

namespace sys = boost::system;
using Clock = std::chrono::steady_clock;

// Running children by process id. Loop thread only.
std::unordered_map<std::int64_t, std::weak_ptr<ChildProcess>>& registry() {
  static std::unordered_map<std::int64_t, std::weak_ptr<ChildProcess>> children;
  return children;
}

// Timers of stop_all_processes calls, woken whenever a child is reaped.
std::vector<asio::steady_timer*>& reap_listeners() {
  static std::vector<asio::steady_timer*> listeners;
  return listeners;
}

class ReapListener {
 public:
  // Holds the timer's address for this object's scope only, so a reap never cancels a timer that
  // is gone; declare it after the timer.
  explicit ReapListener(asio::steady_timer& timer) : timer_(timer) { reap_listeners().push_back(&timer_); }
  ~ReapListener() { std::erase(reap_listeners(), &timer_); }
  ReapListener(const ReapListener&) = delete;
  ReapListener& operator=(const ReapListener&) = delete;

 private:
  asio::steady_timer& timer_;
};

bool all_reaped(const std::vector<std::shared_ptr<ChildProcess>>& children) {
  for (const auto& child : children) {
    if (!child->reaped()) return false;
  }
  return true;
}

// Waits until every child is reaped or `deadline` has passed.
Task<void> wait_until_reaped(asio::steady_timer& timer,
                             const std::vector<std::shared_ptr<ChildProcess>>& children,
                             Clock::time_point deadline) {
  // One reap wakes the wait while other children may still run. With a 5000 ms deadline and one of
  // two children gone after 1000 ms, the second round waits at most the remaining 4000 ms.
  while (!all_reaped(children) && Clock::now() < deadline) {
    timer.expires_at(deadline);
    sys::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

}  // namespace

LoopFlag::LoopFlag(const asio::any_io_executor& executor) : timer_(executor, Clock::time_point::max()) {}

void LoopFlag::set() {
  // Set before the cancel, which wakes current waiters only; a later wait() sees the flag and
  // returns without suspending.
  set_ = true;
  timer_.cancel();
}

Task<void> LoopFlag::wait() {
  while (!set_) {
    sys::error_code ec;
    co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

ChildProcess::ChildProcess(asio::io_context& io, std::int64_t pid, std::string program)
    : pid_(pid),
      program_(std::move(program)),
      exit_watch_(io),
      stdout_pipe_(io),
      stderr_pipe_(io),
      stdin_pipe_(io),
      reaped_flag_(io.get_executor()) {}

void ChildProcess::add_to_registry(const std::shared_ptr<ChildProcess>& child) {
  registry()[child->pid_] = child;
}

void ChildProcess::close_pipes() {
  sys::error_code ignored;
  stdout_pipe_.close(ignored);
  stderr_pipe_.close(ignored);
  stdin_pipe_.close(ignored);
}

void ChildProcess::mark_reaped() {
  reaped_ = true;
  sys::error_code ignored;
  exit_watch_.close(ignored);
  // Once reaped, the system may give the id to another process, so the entry must not stay.
  registry().erase(pid_);
  for (auto* timer : reap_listeners()) timer->cancel();
  reaped_flag_.set();
}

Task<void> stop_all_children(asio::io_context& io, std::chrono::milliseconds grace) {
  // Strong references keep the children alive across the waits, and reaping may erase registry
  // entries meanwhile.
  std::vector<std::shared_ptr<ChildProcess>> children;
  for (const auto& [pid, weak] : registry()) {
    if (auto child = weak.lock(); child && !child->reaped()) children.push_back(std::move(child));
  }
  if (children.empty()) co_return;

  LOG_INFO(process_log(), "Stopping {} child process(es)", children.size());
  for (const auto& child : children) child->terminate();
  asio::steady_timer timer(io);
  ReapListener listener(timer);
  co_await wait_until_reaped(timer, children, Clock::now() + grace);
  for (const auto& child : children) {
    if (child->reaped()) continue;
    LOG_WARNING(process_log(), "{} (pid {}) did not stop within {} ms, killing it", child->program(),
                child->pid(), grace.count());
    child->kill();
  }
  // Has no time limit and collects nothing itself: it returns only if a reap() is running for each
  // child.
  co_await wait_until_reaped(timer, children, Clock::time_point::max());
}

std::size_t running_child_count() {
  // Includes children that have ended but are not yet reaped.
  return registry().size();
}

}  // namespace vexmoor::platform
