#pragma once
// The loggers of this subsystem, one per module name, looked up once.
#include <memory>

#include "common/log.hpp"

namespace vexmoor::api {

inline const std::shared_ptr<spdlog::logger>& routes_log() {
  static const auto logger = logging::get("api.routes");
  return logger;
}

inline const std::shared_ptr<spdlog::logger>& websocket_log() {
  static const auto logger = logging::get("api.websocket");
  return logger;
}

}  // namespace vexmoor::api
