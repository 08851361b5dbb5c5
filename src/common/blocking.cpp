/*
 * Holds the two-thread pool for blocking work and a mutex-guarded count of work in progress; the
 * finish that brings the count to zero wakes the waiters.
 */
#include "common/blocking.hpp"

#include <condition_variable>
#include <mutex>

namespace vexmoor {
namespace {

struct Outstanding {
  std::mutex mutex;
  std::condition_variable drained;
  long count = 0;
};

Outstanding& outstanding() {
  static Outstanding state;
  return state;
}

}  // namespace

asio::thread_pool& blocking_pool() {
  static asio::thread_pool pool(2);
  return pool;
}

void blocking_work_started() {
  const std::lock_guard lock(outstanding().mutex);
  ++outstanding().count;
}

void blocking_work_finished() {
  auto& state = outstanding();
  const std::lock_guard lock(state.mutex);
  if (--state.count == 0) state.drained.notify_all();
}

bool wait_for_blocking_work(std::chrono::steady_clock::duration limit) {
  auto& state = outstanding();
  std::unique_lock lock(state.mutex);
  // The count is tested before sleeping, so an idle pool gives true at once, even with a zero
  // limit.
  return state.drained.wait_for(lock, limit, [&] { return state.count == 0; });
}

}  // namespace vexmoor
