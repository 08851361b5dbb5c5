#include "common/blocking.hpp"

#include <atomic>

#include <gtest/gtest.h>

namespace vexmoor {
namespace {

using namespace std::chrono_literals;

// A loop that stops while helper threads still run (or hold queued) work for
// it may only be destroyed once that work has handed its results back; the
// address sanitizer reports any later touch of the dead loop.
TEST(BlockingWorkTest, ALoopOutlivesTheWorkItHandedToHelperThreads) {
  std::atomic<int> finished{0};
  {
    asio::io_context io;
    // One more than the pool has threads, so one waits in its queue.
    for (int i = 0; i < 3; ++i) {
      asio::co_spawn(
          io,
          [&]() -> Task<void> {
            co_await run_blocking([&finished] {
              std::this_thread::sleep_for(200ms);
              return ++finished;
            });
          },
          asio::detached);
    }
    io.poll();
    EXPECT_FALSE(wait_for_blocking_work(10ms));
    EXPECT_TRUE(wait_for_blocking_work(10s));
    EXPECT_EQ(finished, 3);
  }
  EXPECT_TRUE(wait_for_blocking_work(0ms));
}

}  // namespace
}  // namespace vexmoor
