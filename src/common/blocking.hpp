#pragma once
// Runs blocking work (a large file read, a blocking library call) on a small
// shared pool of helper threads and resumes the awaiting coroutine on its own
// executor, so the event loop never waits for it. The work must not touch
// state owned by the loop.
#include <exception>
#include <type_traits>

#include <boost/asio/thread_pool.hpp>

#include "common/asio.hpp"

namespace vexmoor {

// The helper threads shared by all blocking work.
asio::thread_pool& blocking_pool();

template <class F, class R = std::invoke_result_t<F>>
Task<R> run_blocking(F work) {
  co_return co_await asio::co_spawn(
      blocking_pool(), [work = std::move(work)]() mutable -> Task<R> { co_return work(); },
      asio::use_awaitable);
}

}  // namespace vexmoor
