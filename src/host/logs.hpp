#pragma once
// The loggers of this subsystem, one per module name, looked up once.
#include <memory>

#include "common/log.hpp"

namespace vexmoor::host {

inline const std::shared_ptr<spdlog::logger>& access_log() {
  static const auto logger = logging::get("host.access");
  return logger;
}

inline const std::shared_ptr<spdlog::logger>& http_log() {
  static const auto logger = logging::get("host.http");
  return logger;
}

inline const std::shared_ptr<spdlog::logger>& websocket_log() {
  static const auto logger = logging::get("host.websocket");
  return logger;
}

inline const std::shared_ptr<spdlog::logger>& main_log() {
  static const auto logger = logging::get("main");
  return logger;
}

}  // namespace vexmoor::host
