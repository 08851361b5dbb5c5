#include "common/loop_mutex.hpp"

#include <boost/asio/this_coro.hpp>

namespace vexmoor {

Task<LoopMutex::Guard> LoopMutex::lock() {
  if (!locked_) {
    locked_ = true;
    co_return Guard(this);
  }
  auto executor = co_await asio::this_coro::executor;
  auto timer = std::make_shared<asio::steady_timer>(executor, asio::steady_timer::time_point::max());
  const auto entry = waiters_.insert(waiters_.end(), timer);
  // Removes the entry however this frame ends, destruction included, so
  // unlock() never touches a timer whose waiter is gone.
  struct Leave {
    LoopMutex* mutex;
    std::list<std::shared_ptr<asio::steady_timer>>::iterator it;
    ~Leave() {
      mutex->waiters_.erase(it);
      // A waiter woken by unlock() but destroyed before taking the lock
      // passes the wake-up on.
      if (!mutex->locked_ && !mutex->waiters_.empty()) mutex->waiters_.front()->cancel();
    }
  } leave{this, entry};
  while (locked_) {
    boost::system::error_code ec;
    co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    timer->expires_at(asio::steady_timer::time_point::max());
  }
  locked_ = true;
  co_return Guard(this);
}

void LoopMutex::unlock() {
  locked_ = false;
  // Waking only the first waiter is enough: it takes the lock, and its Guard
  // wakes the next one in turn.
  if (!waiters_.empty()) waiters_.front()->cancel();
}

}  // namespace vexmoor
