// The FIFO in run order against a plain list doing the same: places, the
// waiting ids, and ranks that, once stored, give the same order back.
#include "jobqueue/queue_order.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <stdexcept>

namespace vexmoor::jobqueue::queue_order_case {

using Ranks = std::unordered_map<std::string, std::int64_t>;

// The same FIFO as a list, and the ranks a store would hold.
struct Model {
  std::vector<std::string> fifo;
  std::vector<std::string> cancelled;
  Ranks stored;

  bool waits(const std::string& id) const {
    return std::find(cancelled.begin(), cancelled.end(), id) == cancelled.end();
  }
  std::vector<std::string> waiting() const {
    std::vector<std::string> ids;
    std::copy_if(fifo.begin(), fifo.end(), std::back_inserter(ids),
                 [this](const auto& id) { return waits(id); });
    return ids;
  }
  void keep(const std::vector<QueueOrder::Ranked>& ranks) {
    for (const auto& [id, rank] : ranks) stored[id] = rank;
  }
};

void expect_same(const QueueOrder& order, const Model& model) {
  const auto waiting = model.waiting();
  ASSERT_EQ(order.waiting_ids(), waiting);
  EXPECT_EQ(order.size(), model.fifo.size());
  for (std::size_t i = 0; i < waiting.size(); ++i) EXPECT_EQ(order.position(waiting[i]), i) << waiting[i];
  for (const auto& id : model.cancelled) EXPECT_EQ(order.position(id), std::nullopt) << id;
  // What the store holds brings the same order back after a restart, with
  // nothing left to store.
  QueueOrder restarted;
  std::vector<std::string> by_creation = waiting;
  std::sort(by_creation.begin(), by_creation.end());
  EXPECT_TRUE(restarted.restore(by_creation, model.stored).empty());
  EXPECT_EQ(restarted.waiting_ids(), waiting);
}

std::string job(int n) {
  return "job-" + std::to_string(1000 + n);
}

TEST(RunOrderTest, EveryChangeKeepsPlacesAndStoredRanksInStepWithAPlainList) {
  // Start as an older release left it: dense ranks, no room between them.
  Model model;
  std::vector<std::string> loaded;
  for (int i = 0; i < 40; ++i) {
    loaded.push_back(job(i));
    model.stored[job(i)] = 39 - i;
  }
  QueueOrder order;
  EXPECT_TRUE(order.restore(loaded, model.stored).empty());
  model.fifo.assign(loaded.rbegin(), loaded.rend());
  expect_same(order, model);

  std::mt19937 random(7);
  int created = 40;
  for (int step = 0; step < 3000; ++step) {
    SCOPED_TRACE(step);
    const auto waiting = model.waiting();
    const int roll = static_cast<int>(random() % 10);
    if (roll < 2 || waiting.empty()) {
      const std::string id = job(created++);
      model.keep({{id, order.push_back(id)}});
      model.fifo.push_back(id);
    } else if (roll == 2) {
      const auto taken = order.pop_front();
      ASSERT_EQ(taken, model.fifo.front());
      std::erase(model.cancelled, *taken);
      model.fifo.erase(model.fifo.begin());
    } else if (roll == 3) {
      const std::string& id = waiting[random() % waiting.size()];
      order.stop_waiting(id);
      model.cancelled.push_back(id);
    } else {
      // Often to the same few places, which uses up the room there.
      const std::string id = waiting[random() % waiting.size()];
      const std::size_t place = roll < 7 ? random() % 3 : random() % (waiting.size() + 2);
      std::vector<std::string> line = waiting;
      std::erase(line, id);
      const std::size_t expected = std::min(place, line.size());
      const std::size_t taken = order.move(
          id, place, [&model](const std::vector<QueueOrder::Ranked>& ranks) { model.keep(ranks); });
      EXPECT_EQ(taken, expected);
      // The list: the id goes right behind the waiting id before its place.
      std::erase(model.fifo, id);
      auto at = model.fifo.begin();
      if (expected > 0) at = std::find(model.fifo.begin(), model.fifo.end(), line[expected - 1]) + 1;
      model.fifo.insert(at, id);
    }
    expect_same(order, model);
    if (::testing::Test::HasFailure()) return;
  }
}

TEST(RunOrderTest, AnAppendAndAMoveIntoRoomWriteOneRank) {
  QueueOrder order;
  std::vector<std::int64_t> ranks;
  for (int i = 0; i < 3; ++i) ranks.push_back(order.push_back(job(i)));
  EXPECT_TRUE(std::is_sorted(ranks.begin(), ranks.end()));
  EXPECT_EQ(order.push_back(job(1)), ranks[1]);  // already there: stays
  std::vector<QueueOrder::Ranked> written;
  const auto keep = [&written](const std::vector<QueueOrder::Ranked>& r) { written = r; };
  const std::vector<std::pair<std::string, std::size_t>> moves = {
      {job(2), 0}, {job(0), 1}, {job(1), 99}, {job(1), 2}};
  for (const auto& [id, place] : moves) {
    SCOPED_TRACE(id + " to " + std::to_string(place));
    order.move(id, place, keep);
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(written[0].first, id);
  }
  EXPECT_EQ(order.waiting_ids(), (std::vector<std::string>{job(2), job(0), job(1)}));
}

TEST(RunOrderTest, AMoveTheStoreRefusesLeavesTheOrderAsItWas) {
  QueueOrder order;
  for (int i = 0; i < 4; ++i) order.push_back(job(i));
  order.stop_waiting(job(1));
  const auto refuse = [](const std::vector<QueueOrder::Ranked>&) { throw std::runtime_error("disk full"); };
  EXPECT_THROW(order.move(job(3), 0, refuse), std::runtime_error);
  EXPECT_EQ(order.waiting_ids(), (std::vector<std::string>{job(0), job(2), job(3)}));
  EXPECT_EQ(order.position(job(3)), 2u);
  EXPECT_EQ(order.size(), 4u);
  EXPECT_EQ(order.move(job(3), 0, [](const auto&) {}), 0u);
  EXPECT_EQ(order.waiting_ids(), (std::vector<std::string>{job(3), job(0), job(2)}));
}

TEST(RunOrderTest, RestoreSortsByStoredRankAndRanksWhatHasNone) {
  // Equal ranks keep the load order; ids without a rank go last, in load
  // order; an id loaded twice counts once.
  QueueOrder order;
  const auto to_store = order.restore({"a", "b", "c", "d", "e", "f", "a"},
                                      {{"a", 3}, {"c", -5}, {"d", 10}, {"e", 3}, {"gone", 1}});
  EXPECT_EQ(order.waiting_ids(), (std::vector<std::string>{"c", "a", "e", "d", "b", "f"}));
  EXPECT_EQ(to_store, (std::vector<QueueOrder::Ranked>{
                          {"e", 4}, {"b", 10 + QueueOrder::RANK_GAP}, {"f", 10 + 2 * QueueOrder::RANK_GAP}}));
  EXPECT_FALSE(order.is_waiting("gone"));
  EXPECT_GT(order.push_back("g"), 10 + 2 * QueueOrder::RANK_GAP);

  // Ids added before the reload keep their own ranks among the reloaded ones.
  QueueOrder early;
  early.push_back("x");
  early.push_back("w");
  early.stop_waiting("w");
  EXPECT_EQ(early.restore({"y", "z"}, {{"y", 0}, {"x", 99999}}),
            (std::vector<QueueOrder::Ranked>{{"z", 3 * QueueOrder::RANK_GAP}}));
  EXPECT_EQ(early.waiting_ids(), (std::vector<std::string>{"y", "x", "z"}));
  EXPECT_EQ(early.size(), 4u);
}

}  // namespace vexmoor::jobqueue::queue_order_case
