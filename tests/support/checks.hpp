#pragma once
// Small checks that many tests share: counting a text's occurrences, waiting
// for a condition, expecting an exact failure.
#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <thread>

namespace vexmoor::testing {

// How often `needle` occurs in `text`, overlaps included.
inline std::size_t count(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) ++n;
  return n;
}

// Checks `done` every `step` until it holds (true) or `limit` passes (false).
inline bool poll_until(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(60),
                       std::chrono::milliseconds step = std::chrono::milliseconds(50)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(step);
  }
  return true;
}

// Expects `call` to throw `Failure` with exactly `message`.
template <class Failure, class Call>
void expect_failure(Call call, const std::string& message) {
  try {
    call();
    ADD_FAILURE() << "no failure, expected: " << message;
  } catch (const Failure& e) {
    EXPECT_EQ(std::string(e.what()), message);
  }
}

}  // namespace vexmoor::testing
