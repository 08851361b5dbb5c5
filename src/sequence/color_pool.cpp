#include "sequence/color_pool.hpp"

namespace vexmoor::sequence {

// Two: a job's bake and a listing do not wait for each other.
asio::thread_pool& color_pool() {
  static asio::thread_pool pool(2);
  return pool;
}

}  // namespace vexmoor::sequence
