#include "common/stop_token.hpp"

namespace vexmoor::stop_detail {

bool State::stop_requested() const {
  const std::lock_guard lock(mutex_);
  return stopped_;
}

bool State::request_stop() {
  std::unique_lock lock(mutex_);
  if (stopped_) return false;
  stopped_ = true;
  stopping_thread_ = std::this_thread::get_id();
  while (first_ != nullptr) {
    Registration& registration = *first_;
    unlink(registration);
    running_ = &registration;
    bool left = false;
    registration.left_while_running_ = &left;
    // Unlocked: a callback may register, unregister or look at the stop.
    lock.unlock();
    registration.run_(registration);
    lock.lock();
    // A callback whose object went away during its own run is not touched again.
    if (!left) registration.left_while_running_ = nullptr;
    running_ = nullptr;
    run_ended_.notify_all();
  }
  return true;
}

bool State::add(Registration& registration) {
  const std::lock_guard lock(mutex_);
  if (stopped_) return false;
  registration.next_ = first_;
  if (first_ != nullptr) first_->previous_ = &registration;
  first_ = &registration;
  registration.listed_ = true;
  return true;
}

void State::remove(Registration& registration) {
  std::unique_lock lock(mutex_);
  if (registration.listed_) {
    unlink(registration);
    return;
  }
  if (running_ != &registration) return;  // it ran already
  if (stopping_thread_ == std::this_thread::get_id()) {
    // Gone during its own run, on the stopping thread: waiting would never end.
    *registration.left_while_running_ = true;
    return;
  }
  run_ended_.wait(lock, [&] { return running_ != &registration; });
}

void State::unlink(Registration& registration) {
  if (registration.previous_ != nullptr) {
    registration.previous_->next_ = registration.next_;
  } else {
    first_ = registration.next_;
  }
  if (registration.next_ != nullptr) registration.next_->previous_ = registration.previous_;
  registration.previous_ = nullptr;
  registration.next_ = nullptr;
  registration.listed_ = false;
}

}  // namespace vexmoor::stop_detail
