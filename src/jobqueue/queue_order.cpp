#include "jobqueue/queue_order.hpp"

#include <algorithm>

namespace vexmoor::jobqueue {

// A treap keyed by rank: a search tree by rank, a heap by a random
// priority, so its depth stays logarithmic whatever order ranks come in.
// Each node counts the entries and the waiting entries below it.
namespace rank_tree {

struct Node {
  Node(std::int64_t r, std::string i, bool w, std::uint64_t p)
      : rank(r), id(std::move(i)), waiting(w), priority(p), waiting_count(w ? 1 : 0) {}

  std::int64_t rank;
  std::string id;
  bool waiting;
  std::uint64_t priority;
  std::size_t count = 1;
  std::size_t waiting_count;
  std::unique_ptr<Node> left, right;
};

using Link = std::unique_ptr<Node>;

std::size_t count(const Link& n) {
  return n ? n->count : 0;
}
std::size_t waiting(const Link& n) {
  return n ? n->waiting_count : 0;
}

void refresh(Node& n) {
  n.count = 1 + count(n.left) + count(n.right);
  n.waiting_count = (n.waiting ? 1 : 0) + waiting(n.left) + waiting(n.right);
}

// Into the entries ranked below `rank` and the others.
std::pair<Link, Link> split(Link tree, std::int64_t rank) {
  if (!tree) return {};
  if (tree->rank < rank) {
    auto [low, high] = split(std::move(tree->right), rank);
    tree->right = std::move(low);
    refresh(*tree);
    return {std::move(tree), std::move(high)};
  }
  auto [low, high] = split(std::move(tree->left), rank);
  tree->left = std::move(high);
  refresh(*tree);
  return {std::move(low), std::move(tree)};
}

// Every rank of `low` is below every rank of `high`.
Link join(Link low, Link high) {
  if (!low) return high;
  if (!high) return low;
  if (low->priority > high->priority) {
    low->right = join(std::move(low->right), std::move(high));
    refresh(*low);
    return low;
  }
  high->left = join(std::move(low), std::move(high->left));
  refresh(*high);
  return high;
}

void insert(Link& root, Link node) {
  auto [low, high] = split(std::move(root), node->rank);
  root = join(join(std::move(low), std::move(node)), std::move(high));
}

Link extract(Link& root, std::int64_t rank) {
  auto [low, rest] = split(std::move(root), rank);
  auto [found, high] = split(std::move(rest), rank + 1);
  root = join(std::move(low), std::move(high));
  // A structured binding is not moved from implicitly on return.
  Link taken = std::move(found);
  return taken;
}

// Entries ranked below `rank`: all of them, or the waiting ones only.
std::size_t below(const Node* n, std::int64_t rank, bool waiting_only) {
  std::size_t total = 0;
  while (n != nullptr) {
    if (n->rank < rank) {
      total += waiting_only ? waiting(n->left) + (n->waiting ? 1 : 0) : count(n->left) + 1;
      n = n->right.get();
    } else {
      n = n->left.get();
    }
  }
  return total;
}

// The entry at index `k` among all entries, or among the waiting ones.
const Node* nth(const Node* n, std::size_t k, bool waiting_only) {
  while (n != nullptr) {
    const std::size_t left = waiting_only ? waiting(n->left) : count(n->left);
    const std::size_t self = waiting_only && !n->waiting ? 0 : 1;
    if (k < left) {
      n = n->left.get();
    } else if (k < left + self) {
      return n;
    } else {
      k -= left + self;
      n = n->right.get();
    }
  }
  return nullptr;
}

template <class Visit>
void walk(const Node* n, const Visit& visit) {
  if (n == nullptr) return;
  walk(n->left.get(), visit);
  visit(*n);
  walk(n->right.get(), visit);
}

}  // namespace rank_tree

namespace {

// The least room a respread window must leave between neighbours; below it
// the window grows.
constexpr std::int64_t MIN_SPACING = 64;

}  // namespace

QueueOrder::QueueOrder() = default;
QueueOrder::~QueueOrder() = default;

std::vector<QueueOrder::Ranked> QueueOrder::restore(
    const std::vector<std::string>& ids, const std::unordered_map<std::string, std::int64_t>& stored) {
  struct Loaded {
    std::optional<std::int64_t> rank;
    std::string id;
    bool waiting = true;
  };
  // Ids already here (added before the reload) keep their own ranks.
  std::vector<Loaded> loaded;
  rank_tree::walk(root_.get(), [&loaded](const rank_tree::Node& n) {
    loaded.push_back({n.rank, n.id, n.waiting});
  });
  for (const auto& id : ids) {
    if (ids_.contains(id)) continue;
    const auto it = stored.find(id);
    loaded.push_back({it == stored.end() ? std::nullopt : std::optional(it->second), id});
  }
  std::stable_sort(loaded.begin(), loaded.end(), [](const Loaded& a, const Loaded& b) {
    if (!a.rank || !b.rank) return a.rank.has_value() && !b.rank.has_value();
    return *a.rank < *b.rank;
  });
  root_.reset();
  ids_.clear();
  std::vector<Ranked> to_store;
  std::optional<std::int64_t> last;
  for (const auto& [rank, id, waiting] : loaded) {
    if (ids_.contains(id)) continue;
    std::int64_t placed = rank.value_or(0);
    if (!rank) {
      placed = last ? *last + RANK_GAP : 0;
    } else if (last && *rank <= *last) {
      placed = *last + 1;
    }
    if (placed != rank) to_store.emplace_back(id, placed);
    put_in(id, placed, waiting);
    last = placed;
  }
  top_ = std::max(top_, last.value_or(0));
  return to_store;
}

std::int64_t QueueOrder::push_back(const std::string& id) {
  if (const auto it = ids_.find(id); it != ids_.end()) return it->second.rank;
  top_ += RANK_GAP;
  put_in(id, top_, true);
  return top_;
}

std::optional<std::string> QueueOrder::pop_front() {
  const rank_tree::Node* first = rank_tree::nth(root_.get(), 0, false);
  if (first == nullptr) return std::nullopt;
  std::string id = first->id;
  take_out(id);
  return id;
}

void QueueOrder::stop_waiting(const std::string& id) {
  const auto it = ids_.find(id);
  if (it == ids_.end() || !it->second.waiting) return;
  const std::int64_t rank = take_out(id);
  put_in(id, rank, false);
}

bool QueueOrder::is_waiting(const std::string& id) const {
  const auto it = ids_.find(id);
  return it != ids_.end() && it->second.waiting;
}

std::optional<std::size_t> QueueOrder::position(const std::string& id) const {
  const auto it = ids_.find(id);
  if (it == ids_.end() || !it->second.waiting) return std::nullopt;
  return rank_tree::below(root_.get(), it->second.rank, true);
}

std::vector<std::string> QueueOrder::waiting_ids() const {
  std::vector<std::string> ids;
  ids.reserve(rank_tree::waiting(root_));
  rank_tree::walk(root_.get(), [&ids](const rank_tree::Node& n) {
    if (n.waiting) ids.push_back(n.id);
  });
  return ids;
}

std::int64_t QueueOrder::take_out(const std::string& id) {
  const auto it = ids_.find(id);
  const std::int64_t rank = it->second.rank;
  rank_tree::extract(root_, rank);
  ids_.erase(it);
  return rank;
}

void QueueOrder::put_in(const std::string& id, std::int64_t rank, bool waiting) {
  rank_tree::insert(root_, std::make_unique<rank_tree::Node>(rank, id, waiting, next_priority()));
  ids_[id] = Place{rank, waiting};
}

std::uint64_t QueueOrder::next_priority() {
  // splitmix64: well spread, and the same tree shapes on every run.
  std::uint64_t z = (seed_ += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

QueueOrder::Plan QueueOrder::plan_place(const std::string& id, std::size_t place) const {
  place = std::min(place, rank_tree::waiting(root_));
  // Right behind the waiting id before it; ids that no longer wait may sit
  // anywhere between the two, the worker skips them.
  std::size_t at = 0;
  if (place > 0)
    at = rank_tree::below(root_.get(), rank_tree::nth(root_.get(), place - 1, true)->rank, false) + 1;
  const rank_tree::Node* before = at > 0 ? rank_tree::nth(root_.get(), at - 1, false) : nullptr;
  const rank_tree::Node* after = rank_tree::nth(root_.get(), at, false);
  std::int64_t rank = 0;
  if (after == nullptr) {
    rank = top_ + RANK_GAP;
  } else if (before == nullptr) {
    rank = after->rank - RANK_GAP;
  } else if (after->rank - before->rank >= 2) {
    rank = before->rank + (after->rank - before->rank) / 2;
  } else {
    return Plan{place, respread(id, at)};
  }
  return Plan{place, {{id, rank}}};
}

std::vector<QueueOrder::Ranked> QueueOrder::respread(const std::string& id, std::size_t at) const {
  const std::size_t n = rank_tree::count(root_);
  for (std::size_t width = 8;; width *= 2) {
    const std::size_t first = at > width ? at - width : 0;
    const std::size_t last = std::min(n, at + width);
    const auto slots = static_cast<std::int64_t>(last - first + 1);
    const rank_tree::Node* low = first > 0 ? rank_tree::nth(root_.get(), first - 1, false) : nullptr;
    const rank_tree::Node* high = last < n ? rank_tree::nth(root_.get(), last, false) : nullptr;
    if (low != nullptr && high != nullptr && (high->rank - low->rank) / (slots + 1) < MIN_SPACING) continue;

    // Evenly inside the window's neighbours, or RANK_GAP apart towards an open end.
    std::int64_t base = 0;
    std::int64_t step = RANK_GAP;
    if (low != nullptr && high != nullptr) {
      step = (high->rank - low->rank) / (slots + 1);
      base = low->rank;
    } else if (low != nullptr) {
      base = low->rank;
    } else if (high != nullptr) {
      base = high->rank - step * (slots + 1);
    }
    std::vector<Ranked> ranks;
    std::int64_t next = base;
    for (std::size_t i = first; i < last; ++i) {
      if (i == at) ranks.emplace_back(id, next += step);
      ranks.emplace_back(rank_tree::nth(root_.get(), i, false)->id, next += step);
    }
    if (at == last) ranks.emplace_back(id, next += step);
    // The placed id last, as a plan lists it.
    const auto placed =
        std::find_if(ranks.begin(), ranks.end(), [&id](const Ranked& r) { return r.first == id; });
    std::rotate(placed, placed + 1, ranks.end());
    return ranks;
  }
}

void QueueOrder::apply(const std::vector<Ranked>& ranks, const std::string& placed) {
  // All out first: a new rank may be one that another id still holds.
  std::vector<bool> waiting;
  waiting.reserve(ranks.size());
  for (const auto& [id, rank] : ranks) {
    if (id == placed) {
      waiting.push_back(true);
      continue;
    }
    waiting.push_back(ids_.at(id).waiting);
    take_out(id);
  }
  for (std::size_t i = 0; i < ranks.size(); ++i) {
    put_in(ranks[i].first, ranks[i].second, waiting[i]);
    top_ = std::max(top_, ranks[i].second);
  }
}

}  // namespace vexmoor::jobqueue
