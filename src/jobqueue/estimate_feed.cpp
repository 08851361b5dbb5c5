#include "jobqueue/estimate_feed.hpp"

#include "common/log.hpp"
#include "jobqueue/logs.hpp"

namespace vexmoor::jobqueue {
namespace {

using Clock = std::chrono::steady_clock;

// Looked at four times a second, sent when the last update carrying the
// estimate is older than this: no gap between two reaches a second.
constexpr std::chrono::milliseconds TICK_POLL{250};
constexpr std::chrono::milliseconds TICK_AFTER{750};

Task<void> tick(JobQueue& queue, std::string job_id, std::shared_ptr<EstimateFeed> feed) {
  while (!feed->stopped) {
    feed->timer.expires_after(TICK_POLL);
    boost::system::error_code ec;
    co_await feed->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (feed->stopped) break;
    if (Clock::now() - feed->sent < TICK_AFTER) continue;
    JobUpdate update;
    update.overall = feed->take();
    try {
      co_await queue.update_job(job_id, std::move(update));
    } catch (const std::exception& e) {
      LOG_ERROR(queue_log(), "[Job {}] Progress update error: {}", job_id, e.what());
    }
  }
}

}  // namespace

OverallProgress EstimateFeed::take() {
  sent = Clock::now();
  return estimate.snapshot(sent);
}

EstimateTicker::EstimateTicker(asio::io_context& io, JobQueue& queue, std::string job_id,
                               std::shared_ptr<EstimateFeed> feed)
    : feed_(std::move(feed)) {
  asio::co_spawn(io, tick(queue, std::move(job_id), feed_), asio::detached);
}

void EstimateTicker::stop() {
  feed_->stopped = true;
  feed_->timer.cancel();
}

}  // namespace vexmoor::jobqueue
