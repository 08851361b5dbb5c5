// The run order of the queued jobs and the pause: what the user decides
// about the queue, kept across restarts.
#include <algorithm>

#include "common/log.hpp"
#include "jobqueue/job_queue.hpp"
#include "jobqueue/logs.hpp"

namespace vexmoor::jobqueue {

std::unordered_map<std::string, std::size_t> JobQueue::queue_positions() const {
  std::unordered_map<std::string, std::size_t> positions;
  const auto order = run_order();
  positions.reserve(order.size());
  for (std::size_t i = 0; i < order.size(); ++i) positions.emplace(order[i], i);
  return positions;
}

Task<JobQueue::Move> JobQueue::move_job(const std::string& job_id, std::uint64_t position) {
  const JobData* job = get_job(job_id);
  if (job == nullptr) co_return Move{MoveResult::NotFound};
  // A job the worker has just taken is still "queued" for a moment, but no
  // longer waits: it cannot move either.
  if (job->status != JobStatus::Queued || !order_.is_waiting(job_id)) co_return Move{MoveResult::NotQueued};
  const auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(position, order_.size()));
  const std::size_t place = order_.move(
      job_id, wanted, [this](const std::vector<QueueOrder::Ranked>& ranks) { state_.set_ranks(ranks); });
  LOG_INFO(queue_log(), "Job {} moved to queue position {}", job_id, place);
  co_await broadcaster_.broadcast_queue();
  co_return Move{MoveResult::Moved, place};
}

Task<void> JobQueue::set_paused(bool paused) {
  state_.set_paused(paused);
  paused_ = paused;
  LOG_INFO(queue_log(), "{}",
           paused ? "Queue paused: the running job finishes, no other starts" : "Queue resumed");
  // Wakes the worker, which takes the next job at once.
  if (!paused) queue_signal_.cancel();
  co_await broadcaster_.broadcast_queue();
}

void JobQueue::restore_queue_state(const std::vector<std::string>& requeued) {
  std::unordered_map<std::string, std::int64_t> ranks;
  try {
    paused_ = state_.paused();
    if (paused_) LOG_INFO(queue_log(), "The queue was paused when the service stopped; it stays paused");
    ranks = state_.ranks();
  } catch (const std::exception& e) {
    LOG_ERROR(queue_log(), "Failed to load the queue's order and pause: {}", e.what());
  }
  remember_ranks(order_.restore(requeued, ranks));
  // Ranks of jobs that no longer wait (run, cancelled or cleared since).
  std::vector<std::string> gone;
  for (const auto& [id, rank] : ranks) {
    if (!order_.is_waiting(id)) gone.push_back(id);
  }
  if (gone.empty()) return;
  try {
    state_.forget_ranks(gone);
  } catch (const std::exception& e) {
    LOG_WARNING(queue_log(), "Ranks of finished jobs not removed: {}", e.what());
  }
}

void JobQueue::remember_ranks(const std::vector<QueueOrder::Ranked>& ranks) {
  if (ranks.empty()) return;
  try {
    state_.set_ranks(ranks);
  } catch (const std::exception& e) {
    LOG_WARNING(queue_log(), "Queue order not stored: {}", e.what());
  }
}

}  // namespace vexmoor::jobqueue
