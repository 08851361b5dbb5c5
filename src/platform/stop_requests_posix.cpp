/*
 * Waits for a signal through an asio signal set, whose handler runs on the loop and calls
 * on_request. The wait is started once, so one signal is reported; destroying the set cancels a
 * pending wait, and the error code then keeps the callback silent.
 */
#ifndef _WIN32

#include "platform/stop_requests.hpp"

#include <boost/asio/signal_set.hpp>

#include <csignal>

#include <fmt/format.h>

namespace vexmoor::platform {

struct StopRequests::Watch {
  explicit Watch(asio::io_context& io) : signals(io, SIGINT, SIGTERM) {}
  asio::signal_set signals;
};

StopRequests::StopRequests(asio::io_context& io, std::function<void(const std::string& what)> on_request)
    : watch_(std::make_unique<Watch>(io)) {
  watch_->signals.async_wait([on_request = std::move(on_request)](boost::system::error_code ec, int signal) {
    if (!ec) on_request(fmt::format("signal {}", signal));
  });
}

StopRequests::~StopRequests() = default;

}  // namespace vexmoor::platform

#endif  // _WIN32
