#pragma once
// A mutual exclusion for coroutines on the one event loop: lock() suspends
// the caller (never the loop) until the holder lets go. Loop thread only.
#include <list>
#include <memory>

#include <boost/asio/steady_timer.hpp>

#include "common/asio.hpp"

namespace vexmoor {

class LoopMutex {
 public:
  // Held while alive; unlocking wakes the waiters, who race for the lock on
  // the loop in the order they were queued.
  class Guard {
   public:
    explicit Guard(LoopMutex* owner) : owner_(owner) {}
    Guard(Guard&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (owner_) owner_->unlock();
    }

   private:
    LoopMutex* owner_;
  };

  // Waits (without blocking the loop) until the mutex is free, then takes it.
  // A waiting coroutine that is destroyed leaves the queue cleanly.
  Task<Guard> lock();

  bool locked() const { return locked_; }

 private:
  void unlock();

  bool locked_ = false;
  std::list<std::shared_ptr<asio::steady_timer>> waiters_;
};

}  // namespace vexmoor
