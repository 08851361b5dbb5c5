// The stop source of the service's own (macOS has none in its C++ library):
// each callback runs once at the stop, or at once when the stop came
// first, never after its object is gone; a callback may end itself; and
// ending a callback that runs on another thread waits for that run.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "common/stop_token.hpp"

namespace vexmoor::stop_case {
namespace {

using namespace std::chrono_literals;

TEST(StopTokenTest, EachLiveCallbackRunsOnceAtTheOneStop) {
  StopSource source;
  const StopToken token = source.get_token();
  std::vector<int> ran;
  StopCallback first(token, [&] { ran.push_back(1); });
  std::optional<StopCallback<std::function<void()>>> gone;
  gone.emplace(token, [&] { ran.push_back(2); });
  StopCallback third(token, [&] { ran.push_back(3); });
  gone.reset();
  EXPECT_FALSE(token.stop_requested());
  EXPECT_TRUE(source.request_stop());
  EXPECT_FALSE(source.request_stop());
  EXPECT_TRUE(token.stop_requested());
  std::sort(ran.begin(), ran.end());
  EXPECT_EQ(ran, (std::vector<int>{1, 3}));
}

TEST(StopTokenTest, ACallbackAfterTheStopRunsAtOnceAndADefaultTokenNeverStops) {
  StopSource source;
  source.request_stop();
  int ran = 0;
  StopCallback late(source.get_token(), [&] { ++ran; });
  EXPECT_EQ(ran, 1);

  const StopToken none;
  EXPECT_FALSE(none.stop_possible());
  EXPECT_FALSE(none.stop_requested());
  StopCallback never(none, [&] { ++ran; });
  EXPECT_EQ(ran, 1);
  EXPECT_TRUE(source.get_token().stop_possible());
}

// A fresh source is a fresh stop: tokens of the old one keep theirs.
TEST(StopTokenTest, ReplacingASourceLeavesTheOldTokensStopped) {
  StopSource source;
  const StopToken old = source.get_token();
  source.request_stop();
  source = StopSource();
  EXPECT_TRUE(old.stop_requested());
  EXPECT_FALSE(source.get_token().stop_requested());
}

// As a task's guard does when the stop reaches it: the callback's own run
// ends its object, and the callbacks after it still run.
TEST(StopTokenTest, ACallbackMayEndItselfAndOthersMayRegisterDuringTheStop) {
  StopSource source;
  std::optional<StopCallback<std::function<void()>>> self;
  int later = 0;
  std::optional<StopCallback<std::function<void()>>> added;
  self.emplace(source.get_token(), [&] {
    added.emplace(source.get_token(), [&] { ++later; });  // the stop is on: it runs at once
    self.reset();                                         // last: the closure goes with it
  });
  StopCallback other(source.get_token(), [&] { ++later; });
  source.request_stop();
  EXPECT_FALSE(self.has_value());
  EXPECT_EQ(later, 2);
}

TEST(StopTokenTest, EndingACallbackWaitsForItsRunOnAnotherThread) {
  StopSource source;
  std::promise<void> entered;
  std::atomic<bool> release{false};
  std::atomic<bool> finished{false};
  auto callback = std::make_unique<StopCallback<std::function<void()>>>(source.get_token(), [&] {
    entered.set_value();
    while (!release) std::this_thread::sleep_for(1ms);
    finished = true;
  });
  std::thread stopper([&] { source.request_stop(); });
  entered.get_future().wait();
  std::atomic<bool> destroyed{false};
  std::thread ender([&] {
    callback.reset();
    destroyed = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(destroyed) << "the callback's object went away while it ran";
  release = true;
  ender.join();
  stopper.join();
  EXPECT_TRUE(finished);
  EXPECT_TRUE(destroyed);
}

}  // namespace
}  // namespace vexmoor::stop_case
