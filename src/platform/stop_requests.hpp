#pragma once
// The system's request that the service stop: SIGINT and SIGTERM on Linux;
// Ctrl-C, Ctrl-Break, the console's close, log-off and shut-down on Windows.
#include <functional>
#include <memory>
#include <string>

#include "common/asio.hpp"

namespace vexmoor::platform {

// Calls `on_request` on the loop, once, when the user or the system asks the
// service to stop, with words saying what asked. Lives as long as the loop
// runs.
class StopRequests {
 public:
  StopRequests(asio::io_context& io, std::function<void(const std::string& what)> on_request);
  ~StopRequests();
  StopRequests(const StopRequests&) = delete;
  StopRequests& operator=(const StopRequests&) = delete;

 private:
  struct Watch;
  std::unique_ptr<Watch> watch_;
};

}  // namespace vexmoor::platform
