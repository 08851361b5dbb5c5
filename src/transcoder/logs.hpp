#pragma once
// The loggers of this subsystem, one per module name, looked up once.
#include <memory>

#include "common/log.hpp"

namespace vexmoor::transcoder {

inline const std::shared_ptr<spdlog::logger>& ffmpeg_log() {
  static const auto logger = logging::get("transcoder.ffmpeg");
  return logger;
}

inline const std::shared_ptr<spdlog::logger>& gpu_detect_log() {
  static const auto logger = logging::get("transcoder.gpu_detect");
  return logger;
}

inline const std::shared_ptr<spdlog::logger>& process_log() {
  static const auto logger = logging::get("transcoder.process");
  return logger;
}

}  // namespace vexmoor::transcoder
