// The run order of the queued jobs and the pause: what the user decides
// about the queue, kept across restarts.
#include <algorithm>
#include <limits>

#include "common/log.hpp"
#include "jobqueue/job_queue.hpp"
#include "jobqueue/logs.hpp"

namespace vexmoor::jobqueue {

std::vector<std::string> JobQueue::run_order() const {
  // The FIFO may still hold ids of jobs cancelled or removed since; the
  // worker skips those, so they have no place in the order.
  std::vector<std::string> order;
  order.reserve(queue_.size());
  for (const std::string& id : queue_) {
    const auto it = index_.find(id);
    if (it != index_.end() && it->second->status == status::QUEUED &&
        std::find(order.begin(), order.end(), id) == order.end())
      order.push_back(id);
  }
  return order;
}

std::unordered_map<std::string, std::size_t> JobQueue::queue_positions() const {
  std::unordered_map<std::string, std::size_t> positions;
  const auto order = run_order();
  for (std::size_t i = 0; i < order.size(); ++i) positions.emplace(order[i], i);
  return positions;
}

Task<JobQueue::Move> JobQueue::move_job(const std::string& job_id, std::uint64_t position) {
  const JobData* job = get_job(job_id);
  if (job == nullptr) co_return Move{MoveResult::NotFound};
  std::vector<std::string> order = run_order();
  const auto at = std::find(order.begin(), order.end(), job_id);
  // A job the worker has just taken is still "queued" for a moment, but no
  // longer waits: it cannot move either.
  if (job->status != status::QUEUED || at == order.end()) co_return Move{MoveResult::NotQueued};
  order.erase(at);
  const std::size_t place = static_cast<std::size_t>(std::min<std::uint64_t>(position, order.size()));
  order.insert(order.begin() + static_cast<std::ptrdiff_t>(place), job_id);
  state_.set_order(order);
  queue_.assign(order.begin(), order.end());
  LOG_INFO(queue_log(), "Job {} moved to queue position {}", job_id, place);
  co_await broadcaster_.broadcast_queue();
  co_return Move{MoveResult::Moved, place};
}

Task<void> JobQueue::set_paused(bool paused) {
  state_.set_paused(paused);
  paused_ = paused;
  LOG_INFO(queue_log(), "{}", paused ? "Queue paused: the running job finishes, no other starts" : "Queue resumed");
  // Wakes the worker, which takes the next job at once.
  if (!paused) queue_signal_.cancel();
  co_await broadcaster_.broadcast_queue();
}

void JobQueue::restore_queue_state() {
  try {
    paused_ = state_.paused();
    if (paused_) LOG_INFO(queue_log(), "The queue was paused when the service stopped; it stays paused");
    const auto ranks = state_.ranks();
    const auto rank_of = [&ranks](const std::string& id) {
      const auto it = ranks.find(id);
      return it == ranks.end() ? std::numeric_limits<std::int64_t>::max() : it->second;
    };
    std::stable_sort(queue_.begin(), queue_.end(),
                     [&](const std::string& a, const std::string& b) { return rank_of(a) < rank_of(b); });
  } catch (const std::exception& e) {
    LOG_ERROR(queue_log(), "Failed to load the queue's order and pause: {}", e.what());
  }
}

void JobQueue::remember_order() {
  try {
    state_.set_order(run_order());
  } catch (const std::exception& e) {
    LOG_WARNING(queue_log(), "Queue order not stored: {}", e.what());
  }
}

}  // namespace vexmoor::jobqueue
