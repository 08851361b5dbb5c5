#pragma once
// The loggers of this subsystem, one per module name, looked up once.
#include <memory>

#include "common/log.hpp"

namespace vexmoor::uploader {

inline const std::shared_ptr<spdlog::logger>& http_client_log() {
  static const auto logger = logging::get("uploader.http_client");
  return logger;
}

inline const std::shared_ptr<spdlog::logger>& media_upload_log() {
  static const auto logger = logging::get("uploader.media_upload");
  return logger;
}

}  // namespace vexmoor::uploader
