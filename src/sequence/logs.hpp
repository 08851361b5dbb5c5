#pragma once
// The loggers of this subsystem, one per module name, looked up once.
#include <memory>

#include "common/log.hpp"

namespace vexmoor::sequence {

inline const std::shared_ptr<spdlog::logger>& sequence_log() {
  static const auto logger = logging::get("transcoder.image_sequence");
  return logger;
}

}  // namespace vexmoor::sequence
