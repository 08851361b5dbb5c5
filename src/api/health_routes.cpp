/*
 * Registers the two /health routes: OPTIONS answers a fixed "ok", while GET gathers the state of
 * the service for its caller. GET checks the ffmpeg path on disk, waits for encoder detection,
 * then builds the answer from both and the current settings. "status" is "ok" even when ffmpeg or
 * an encoder is absent, so a caller must read those members to learn of it.
 */
#include <filesystem>

#include "api/logs.hpp"
#include "api/routes.hpp"
#include "common/log.hpp"
#include "config/settings.hpp"
#include "platform/system.hpp"
#include "transcoder/encoder_detection.hpp"

namespace vexmoor::api {
namespace {

using Json = config::Json;

}  // namespace

void add_health_routes(http::Router& router, asio::io_context& io, std::string log_file) {
  router.add("OPTIONS", "/health", [](http::Request&) -> Task<http::Response> {
    LOG_DEBUG(routes_log(), "Health OPTIONS preflight request");
    co_return http::Response::json({{"status", "ok"}});
  });

  // The handler keeps a reference to io but its own copy of log_file, so io must outlive the
  // router.
  router.add("GET", "/health", [&io, log_file](http::Request&) -> Task<http::Response> {
    LOG_DEBUG(routes_log(), "Health check endpoint called");
    // Copied before the wait, so "ffmpeg" and "ffmpeg_path" describe the same path even if the
    // settings change during detection.
    const std::string ffmpeg_path = config::get_settings().ffmpeg_path;
    // With an error code, exists() reports a failed lookup as false instead of throwing, so
    // "ffmpeg" becomes false.
    std::error_code ec;
    const bool ffmpeg_present =
        !ffmpeg_path.empty() && std::filesystem::exists(platform::path_from_utf8(ffmpeg_path), ec);
    // Detection runs its children asynchronously: the loop keeps serving.
    std::vector<std::string> skip_none;
    const transcoder::EncoderDescription encoder = co_await transcoder::detect_gpu(io, std::move(skip_none));
    // Settings read after the wait, so the answer reflects the latest values.
    const config::Settings& settings = config::get_settings();
    Json health = Json::object();
    health["status"] = "ok";
    health["ffmpeg"] = ffmpeg_present;
    health["ffmpeg_path"] = ffmpeg_path;
    health["gpu"] = encoder.type ? Json(*encoder.type) : Json(nullptr);
    health["gpu_encoder"] = encoder.encoder;
    health["port"] = settings.port;
    health["log_file"] = log_file;
    health["authenticated"] = settings.has_token();
    LOG_INFO(routes_log(), "Health check: {}", health.dump());
    co_return http::Response::json(std::move(health));
  });
}

}  // namespace vexmoor::api
