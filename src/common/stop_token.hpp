#pragma once
// Stop requests between tasks, as std::stop_source, std::stop_token and
// std::stop_callback make them: the C++ library that macOS builds use has
// none of them. A stop is requested once; each callback registered on a
// token runs once, on the thread that requests the stop (or at once, on the
// registering thread, when the stop came first), and not at all once its
// StopCallback is gone. Safe to share between threads.
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

namespace vexmoor {

namespace stop_detail {

class State;

// A callback as the state keeps it: in a list until it runs or leaves.
class Registration {
 public:
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;

 protected:
  using Run = void (*)(Registration&) noexcept;
  explicit Registration(Run run) : run_(run) {}
  ~Registration() = default;

 private:
  friend class State;
  Run run_;
  Registration* previous_ = nullptr;
  Registration* next_ = nullptr;
  bool listed_ = false;
  bool* left_while_running_ = nullptr;
};

class State {
 public:
  bool stop_requested() const;
  // Runs every registered callback; false when a stop was requested before.
  bool request_stop();
  // Lists `registration`; false (nothing listed) when the stop came first.
  bool add(Registration& registration);
  // Unlists `registration`; waits while another thread runs it.
  void remove(Registration& registration);

 private:
  void unlink(Registration& registration);

  mutable std::mutex mutex_;
  std::condition_variable run_ended_;
  bool stopped_ = false;
  Registration* first_ = nullptr;
  Registration* running_ = nullptr;
  std::thread::id stopping_thread_;
};

}  // namespace stop_detail

// Tells whether a stop was requested; a default one never has a stop.
class StopToken {
 public:
  StopToken() = default;
  bool stop_requested() const { return state_ && state_->stop_requested(); }
  // Whether a stop can come at all (false for a default token).
  bool stop_possible() const { return state_ != nullptr; }

 private:
  friend class StopSource;
  template <class Callback>
  friend class StopCallback;
  explicit StopToken(std::shared_ptr<stop_detail::State> state) : state_(std::move(state)) {}
  std::shared_ptr<stop_detail::State> state_;
};

// Where a stop is requested; copies share one stop.
class StopSource {
 public:
  StopSource() : state_(std::make_shared<stop_detail::State>()) {}
  StopToken get_token() const { return StopToken(state_); }
  bool stop_requested() const { return state_->stop_requested(); }
  // Runs the callbacks on this thread; false when the stop was requested before.
  bool request_stop() { return state_->request_stop(); }

 private:
  std::shared_ptr<stop_detail::State> state_;
};

// Runs `callback` once when the token's stop is requested, as long as this
// object lives; its destructor waits for a run on another thread to end.
template <class Callback>
class StopCallback : private stop_detail::Registration {
 public:
  template <class Given>
  StopCallback(const StopToken& token, Given&& callback)
      : Registration(&StopCallback::run), callback_(std::forward<Given>(callback)), state_(token.state_) {
    if (state_ && !state_->add(*this)) {
      state_.reset();
      std::invoke(callback_);
    }
  }
  ~StopCallback() {
    if (state_) state_->remove(*this);
  }

 private:
  static void run(Registration& registration) noexcept {
    std::invoke(static_cast<StopCallback&>(registration).callback_);
  }

  Callback callback_;
  std::shared_ptr<stop_detail::State> state_;
};

template <class Callback>
StopCallback(StopToken, Callback) -> StopCallback<Callback>;

}  // namespace vexmoor
