#include "common/blocking.hpp"

namespace vexmoor {

asio::thread_pool& blocking_pool() {
  static asio::thread_pool pool(2);
  return pool;
}

}  // namespace vexmoor
