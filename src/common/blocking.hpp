#pragma once
// Runs blocking work (a large file read, a blocking library call) on a small
// shared pool of helper threads and resumes the awaiting coroutine on its own
// executor, so the event loop never waits for it. The work must not touch
// state owned by the loop; it owns what it reads (captures by value or shared
// pointers), since a stopping service may end the awaiting coroutine first.
#include <chrono>
#include <exception>
#include <type_traits>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "common/asio.hpp"

namespace vexmoor {

// The helper threads shared by all blocking work.
asio::thread_pool& blocking_pool();

// Counts work handed to the pool until its result is posted back, so a loop
// that is about to be destroyed can first wait until no helper still holds
// one of its handlers.
void blocking_work_started();
void blocking_work_finished();
// True once no work is queued or running; false if that took longer than
// `limit`.
bool wait_for_blocking_work(std::chrono::steady_clock::duration limit);

// A plain function, not a coroutine: the work is moved into ordinary
// handlers only (g++ 12 copies objects captured into coroutine lambdas
// without their copy constructors, so a captured shared pointer was
// released twice).
// The same on a pool of the caller's (one sized for CPU-bound work).
template <class F, class R = std::invoke_result_t<F>>
Task<R> run_blocking_on(asio::thread_pool& pool, F work) {
  auto initiate = [&pool](auto handler, F task) {
    auto loop = asio::get_associated_executor(handler);
    blocking_work_started();
    asio::post(pool, [handler = std::move(handler), task = std::move(task), loop]() mutable {
      std::exception_ptr failure;
      R result{};
      try {
        result = task();
      } catch (...) {
        failure = std::current_exception();
      }
      asio::post(loop, [handler = std::move(handler), failure, result = std::move(result)]() mutable {
        handler(failure, std::move(result));
      });
      blocking_work_finished();
    });
  };
  return asio::async_initiate<const asio::use_awaitable_t<>, void(std::exception_ptr, R)>(
      std::move(initiate), asio::use_awaitable, std::move(work));
}

template <class F, class R = std::invoke_result_t<F>>
Task<R> run_blocking(F work) {
  return run_blocking_on(blocking_pool(), std::move(work));
}

}  // namespace vexmoor
