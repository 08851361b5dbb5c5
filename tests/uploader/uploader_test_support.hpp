#pragma once
// Shared helpers of the upload client tests: a coroutine run to its end on a
// fresh loop, files of known bytes, captured log records, a lowered stall
// limit, and a fixture that keeps proxies out of loopback requests.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <type_traits>

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include "common/asio.hpp"
#include "common/log.hpp"
#include "support/temp_env.hpp"
#include "uploader/http_client.hpp"

namespace vexmoor::uploader::test {

inline constexpr std::uint64_t MiB = 1024 * 1024;

// Runs the coroutine that `make_task()` returns on a fresh loop until the
// loop has no more work; gives back its result or rethrows its failure.
template <class MakeTask>
auto run_on_loop(MakeTask make_task) {
  using Value = typename std::invoke_result_t<MakeTask>::value_type;
  asio::io_context io;
  std::exception_ptr error;
  if constexpr (std::is_void_v<Value>) {
    asio::co_spawn(io, make_task(), [&](std::exception_ptr e) { error = e; });
    io.run();
    if (error) std::rethrow_exception(error);
  } else {
    std::optional<Value> result;
    asio::co_spawn(io, make_task(), [&](std::exception_ptr e, Value value) {
      error = e;
      if (!e) result = std::move(value);
    });
    io.run();
    if (error) std::rethrow_exception(error);
    return std::move(*result);
  }
}

// Runs `io` until `done()` holds; false when `limit` passes first.
template <class Predicate>
bool run_until(asio::io_context& io, Predicate done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    if (io.stopped()) io.restart();
    io.run_for(std::chrono::milliseconds(10));
  }
  return true;
}

// `size` pseudo-random bytes, the same for the same seed.
inline std::string random_bytes(std::size_t size, unsigned seed = 1) {
  std::mt19937_64 generator(seed);
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; i += 8) {
    const std::uint64_t word = generator();
    for (std::size_t j = 0; j < 8 && i + j < size; ++j) bytes[i + j] = static_cast<char>(word >> (8 * j));
  }
  return bytes;
}

// Collects every log record (all loggers) for its lifetime.
class LogCapture {
 public:
  LogCapture() { logging::install_sinks({std::make_shared<spdlog::sinks::ostream_sink_mt>(stream_)}); }
  ~LogCapture() { logging::install_sinks({std::make_shared<spdlog::sinks::stderr_sink_mt>()}); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  // Lines end in "\n" here whatever the system's line end is.
  std::string text() const {
    std::string text = stream_.str();
    std::erase(text, '\r');
    return text;
  }

 private:
  std::ostringstream stream_;
};

// The process-wide stall limit set to `limit` for one scope, so stalls end
// within seconds.
class ScopedStallLimit {
 public:
  explicit ScopedStallLimit(std::chrono::seconds limit) : before_(stall_limit()) { set_stall_limit(limit); }
  ~ScopedStallLimit() { set_stall_limit(before_); }
  ScopedStallLimit(const ScopedStallLimit&) = delete;
  ScopedStallLimit& operator=(const ScopedStallLimit&) = delete;

 private:
  std::chrono::seconds before_;
};

class UploaderTest : public ::testing::Test {
 protected:
  UploaderTest() {
    // Loopback requests must never go through a proxy from the environment.
    env_.set("no_proxy", "127.0.0.1,localhost");
  }

  // Writes `bytes` to a file named `name` in the test's folder.
  std::filesystem::path make_file(const std::string& name, const std::string& bytes) {
    const auto path = dir_.path() / name;
    vexmoor::testing::write_file(path, bytes);
    return path;
  }

  const std::filesystem::path& dir() const { return dir_.path(); }

  vexmoor::testing::ScopedEnv env_;

 private:
  vexmoor::testing::TempDir dir_;
};

}  // namespace vexmoor::uploader::test
