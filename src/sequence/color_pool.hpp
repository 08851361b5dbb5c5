#pragma once
// Helper threads of studio colour's own: parsing a large OpenColorIO config
// or baking a display LUT takes seconds, and on the shared blocking pool it
// would hold back uploads and the other short file work queued behind it.
#include <boost/asio/thread_pool.hpp>

#include "common/asio.hpp"

namespace vexmoor::sequence {

// Use with run_blocking_on (common/blocking.hpp).
asio::thread_pool& color_pool();

}  // namespace vexmoor::sequence
