#pragma once
// The FIFO of job ids waiting for the worker, in run order, with each id's
// place found in O(log n). Ids are kept sorted by a rank (lower runs first)
// that is also what the store keeps, so a change of order writes only the
// ranks that changed: an append or most moves write one. Ranks are spread
// out (RANK_GAP apart) to leave room for moves; when a move finds none
// left between two neighbours, a window around the place is respread.
//
// An id stays in the FIFO while its job is cancelled (the worker skips it)
// but no longer counts as waiting: places count waiting ids only.
// Event-loop thread only.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vexmoor::jobqueue {

namespace rank_tree {
struct Node;
}

class QueueOrder {
 public:
  static constexpr std::int64_t RANK_GAP = 1024;
  // A job id with the rank it is to take.
  using Ranked = std::pair<std::string, std::int64_t>;

  QueueOrder();
  ~QueueOrder();
  QueueOrder(const QueueOrder&) = delete;
  QueueOrder& operator=(const QueueOrder&) = delete;

  // Adds `ids` (in load order) to the FIFO, all sorted by rank: their
  // `stored` ones, for ids already here their own; ids without one go last
  // in load order. Returns the ranks to store: those missing, and those
  // moved up to keep ranks strictly rising.
  std::vector<Ranked> restore(const std::vector<std::string>& ids,
                              const std::unordered_map<std::string, std::int64_t>& stored);

  // Appends a waiting id with a rank above every rank so far; returns it.
  // An id already in the FIFO stays where it is.
  std::int64_t push_back(const std::string& id);
  // Takes the first id, waiting or not.
  std::optional<std::string> pop_front();
  // The id stays in the FIFO but no longer waits (it was cancelled).
  void stop_waiting(const std::string& id);

  // Ids in the FIFO, waiting or not.
  std::size_t size() const { return ids_.size(); }
  bool is_waiting(const std::string& id) const;
  // Place among the waiting ids (0: next to run); nothing when not waiting.
  std::optional<std::size_t> position(const std::string& id) const;
  // The waiting ids, next first.
  std::vector<std::string> waiting_ids() const;

  // Puts a waiting id at `place` among the other waiting ids (past the end:
  // last). `store` receives the new ranks first and may throw, which leaves
  // the order as it was. Returns the place taken.
  template <class Store>
  std::size_t move(const std::string& id, std::size_t place, Store&& store) {
    const std::int64_t old_rank = take_out(id);
    Plan plan;
    try {
      plan = plan_place(id, place);
      store(plan.ranks);
    } catch (...) {
      put_in(id, old_rank, true);
      throw;
    }
    apply(plan.ranks, id);
    return plan.place;
  }

 private:
  struct Plan {
    std::size_t place = 0;
    std::vector<Ranked> ranks;  // neighbours respread, then the placed id
  };

  std::int64_t take_out(const std::string& id);
  void put_in(const std::string& id, std::int64_t rank, bool waiting);
  Plan plan_place(const std::string& id, std::size_t place) const;
  // Fresh ranks for `id` put before the id now at `at` of the FIFO, and
  // for the ids of the smallest window around `at` that leaves room.
  std::vector<Ranked> respread(const std::string& id, std::size_t at) const;
  std::uint64_t next_priority();
  void apply(const std::vector<Ranked>& ranks, const std::string& placed);

  struct Place {
    std::int64_t rank = 0;
    bool waiting = true;
  };

  std::unique_ptr<rank_tree::Node> root_;
  std::unordered_map<std::string, Place> ids_;  // every id in the FIFO
  std::int64_t top_ = 0;                        // highest rank given so far
  std::uint64_t seed_ = 0x9e3779b97f4a7c15ULL;
};

}  // namespace vexmoor::jobqueue
