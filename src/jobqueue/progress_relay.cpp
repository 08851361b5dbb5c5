/*
 * Callbacks push reports into a fifo in the shared State and wake a detached coroutine, which
 * takes them off one by one and awaits a queue update for each. Two timers serve as signals:
 * cancelling `wake` tells the task to look again, cancelling `idle` tells drain() the same.
 * finish() closes the fifo to new reports and lets the task end once it is empty.
 */
#include "jobqueue/progress_relay.hpp"

#include <deque>
#include <optional>

#include <boost/asio/steady_timer.hpp>

#include "common/log.hpp"
#include "jobqueue/logs.hpp"

namespace vexmoor::jobqueue {
namespace {

using Clock = std::chrono::steady_clock;
// Longer than any wait: the timers below are woken by cancel().
constexpr std::chrono::hours UNTIL_WOKEN{1};

struct Report {
  JobUpdate update;
  // A transcode report counts into the estimate when it is applied.
  std::optional<int> transcode_percent;
};

}  // namespace

struct ProgressRelay::State {
  State(asio::io_context& io, JobQueue& queue_in, std::string id, std::shared_ptr<EstimateFeed> feed_in)
      : queue(queue_in), job_id(std::move(id)), feed(std::move(feed_in)), wake(io), idle(io) {}

  void push(Report report) {
    if (finished) return;
    fifo.push_back(std::move(report));
    wake.cancel();
  }

  // Held by reference, so the queue must outlive the task, which can run on after the relay is
  // destroyed.
  JobQueue& queue;
  std::string job_id;
  std::shared_ptr<EstimateFeed> feed;
  std::deque<Report> fifo;
  // True while a report is off the fifo but its update is still awaited; an empty fifo alone does
  // not mean that the work is done.
  bool applying = false;
  bool finished = false;
  asio::steady_timer wake;  // the task waits here for a report
  asio::steady_timer idle;  // drain() waits here for the task
};

namespace {

Task<void> sleep_until_woken(asio::steady_timer& timer) {
  timer.expires_after(UNTIL_WOKEN);
  // A cancelled wait ends with an error; taking it here keeps it from being thrown. Callers check
  // their condition again after waking.
  boost::system::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

Task<void> apply(ProgressRelay::State& state, Report report) {
  if (report.transcode_percent) {
    state.feed->estimate.transcode_progress(*report.transcode_percent, Clock::now());
    report.update.overall = state.feed->take();
  }
  // An exception leaving here would end the task with `applying` still true, and drain() would
  // then wait without end.
  try {
    co_await state.queue.update_job(state.job_id, std::move(report.update));
  } catch (const std::exception& e) {
    const char* what = report.transcode_percent ? "Progress update error" : "Upload progress update error";
    LOG_ERROR(queue_log(), "[Job {}] {}: {}", state.job_id, what, e.what());
  }
}

// The relay's task: one report after another until finished and empty.
Task<void> relay(std::shared_ptr<ProgressRelay::State> state) {
  while (!(state->finished && state->fifo.empty())) {
    if (state->fifo.empty()) {
      co_await sleep_until_woken(state->wake);
      continue;
    }
    // Moved out before the await, because drain() may clear the fifo meanwhile.
    Report report = std::move(state->fifo.front());
    state->fifo.pop_front();
    state->applying = true;
    co_await apply(*state, std::move(report));
    state->applying = false;
    if (state->fifo.empty()) state->idle.cancel();
  }
  state->idle.cancel();
}

}  // namespace

ProgressRelay::ProgressRelay(asio::io_context& io, JobQueue& queue, std::string job_id,
                             std::shared_ptr<EstimateFeed> feed, JobLog& log)
    : state_(std::make_shared<State>(io, queue, std::move(job_id), std::move(feed))), log_(log) {
  asio::co_spawn(io, relay(state_), asio::detached);
}

ProgressRelay::~ProgressRelay() {
  finish();
}

transcoder::ProgressCallback ProgressRelay::transcode_callback() {
  return [state = state_, &log = log_](int percent, double fps, const std::string& eta) {
    try {
      Report report;
      report.update.progress = percent;
      report.update.fps = fps;
      report.update.eta = eta;
      report.transcode_percent = percent;
      // After finish() the push is ignored, though the line below still reaches the log.
      state->push(std::move(report));
      log.transcode_progress(percent, fps, eta);
    } catch (const std::exception& e) {
      LOG_ERROR(queue_log(), "[Job {}] Progress queue error: {}", state->job_id, e.what());
    }
  };
}

uploader::StageProgress ProgressRelay::upload_callback() {
  return [state = state_](const std::string& stage, int percent) {
    // Unlike a transcode report, this counts into the estimate at once, so `overall` is fixed when
    // the report is queued.
    state->feed->estimate.upload_progress(stage, percent, Clock::now());
    Report report;
    report.update.stage = stage;
    // Integer division: 0 gives 50, 75 gives 87 and 100 gives 100.
    report.update.progress = 50 + percent / 2;
    report.update.overall = state->feed->take();
    state->push(std::move(report));
  };
}

Task<void> ProgressRelay::drain(std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while ((state_->applying || !state_->fifo.empty()) && Clock::now() < deadline) {
    state_->idle.expires_at(deadline);
    boost::system::error_code ec;
    co_await state_->idle.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  // Past the deadline only the waiting reports are dropped. The update under way is awaited
  // without a limit, so drain() can take longer than `limit`.
  state_->fifo.clear();
  while (state_->applying) co_await sleep_until_woken(state_->idle);
}

void ProgressRelay::finish() {
  state_->finished = true;
  // Without this an idle task would sleep out its hour before seeing `finished`.
  state_->wake.cancel();
}

}  // namespace vexmoor::jobqueue
