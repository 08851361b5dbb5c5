#pragma once
// The loggers of this subsystem, one per module name, looked up once.
#include <memory>

#include "common/log.hpp"

namespace vexmoor::jobqueue {

inline const std::shared_ptr<spdlog::logger>& queue_log() {
  static const auto logger = logging::get("jobqueue.job_queue");
  return logger;
}

inline const std::shared_ptr<spdlog::logger>& store_log() {
  static const auto logger = logging::get("jobqueue.models");
  return logger;
}

}  // namespace vexmoor::jobqueue
