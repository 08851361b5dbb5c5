#pragma once
// The loggers of this subsystem, one per module name, looked up once.
#include <memory>

#include "common/log.hpp"

namespace vexmoor::platform {

inline const std::shared_ptr<spdlog::logger>& process_log() {
  static const auto logger = logging::get("transcoder.process");
  return logger;
}

}  // namespace vexmoor::platform
