#pragma once
// The whole-job estimate of the job in hand and its way out: every update
// the worker makes carries it, and while the job runs a ticker sends it at
// least once a second through the normal job update, so that clients see
// the remaining time count down (and go unknown while nothing moves) between
// the stages' own reports. Loop thread only.
#include <chrono>
#include <memory>
#include <string>

#include <boost/asio/steady_timer.hpp>

#include "common/asio.hpp"
#include "jobqueue/job.hpp"
#include "jobqueue/job_estimate.hpp"
#include "jobqueue/job_queue.hpp"

namespace vexmoor::jobqueue {

struct EstimateFeed {
  EstimateFeed(asio::io_context& io, JobEstimate start) : estimate(std::move(start)), timer(io) {}

  // The estimate as of now, noted as sent.
  OverallProgress take();

  JobEstimate estimate;
  std::chrono::steady_clock::time_point sent{};
  bool stopped = false;
  asio::steady_timer timer;
};

// Sends the feed's estimate for `job_id` while the ticker lives.
class EstimateTicker {
 public:
  EstimateTicker(asio::io_context& io, JobQueue& queue, std::string job_id,
                 std::shared_ptr<EstimateFeed> feed);
  ~EstimateTicker() { stop(); }
  EstimateTicker(const EstimateTicker&) = delete;
  EstimateTicker& operator=(const EstimateTicker&) = delete;

  // No update is sent after this (one already on its way still arrives).
  void stop();

 private:
  std::shared_ptr<EstimateFeed> feed_;
};

}  // namespace vexmoor::jobqueue
