#include "host/service.hpp"

#include <iostream>
#include <memory>

#include <boost/asio/steady_timer.hpp>

#include "common/blocking.hpp"
#include "common/errors.hpp"
#include "common/log.hpp"
#include "config/settings.hpp"
#include "host/http_server.hpp"
#include "host/logging_setup.hpp"
#include "host/service_routes.hpp"
#include "platform/stop_requests.hpp"
#include "platform/system.hpp"

namespace vexmoor::host {
namespace {

constexpr const char* SHIPPED_CA_BUNDLE = "cacert.pem";
// A stop hook that has not finished by then is abandoned.
constexpr std::chrono::seconds SHUTDOWN_GRACE{15};

}  // namespace

void ensure_ca_bundle() {
  if (platform::env("SSL_CERT_FILE")) return;
  const auto shipped = platform::executable_dir() / SHIPPED_CA_BUNDLE;
  std::error_code ec;
  if (std::filesystem::exists(shipped, ec)) {
    platform::set_env("SSL_CERT_FILE", shipped.string());
  } else if (const auto system = platform::system_ca_bundle()) {
    platform::set_env("SSL_CERT_FILE", system->string());
  }
}

int run_service(Application app) {
  // The desktop application may go away while the service logs to its pipe:
  // a write to it must fail, not end the service. Children get the default
  // handling back before exec.
  platform::ignore_broken_pipes();
  ensure_ca_bundle();

  std::string log_file_path;
  try {
    log_file_path = setup_logging();
  } catch (const std::exception& e) {
    std::cerr << "Cannot set up logging: " << e.what() << std::endl;
    return 1;
  }
  const auto log = logging::get("main");

  int port = 0;
  try {
    port = config::get_settings().port;
  } catch (const InvalidValueFailure& e) {
    LOG_ERROR(log, "Invalid configuration: {}", e.what());
    return 2;
  }
  if (port < 1 || port > 65535) {
    LOG_ERROR(log, "Invalid configuration: TRANSCODER_PORT must be between 1 and 65535, got {}", port);
    return 2;
  }
  LOG_INFO(log, "Starting Vexmoor Transcoder on http://127.0.0.1:{}", port);
  LOG_INFO(log, "Log file: {}", log_file_path);

  // Owned through a pointer so that it can be left alive when helper threads
  // still hold work for it at the end (see below).
  auto loop = std::make_unique<asio::io_context>(1);
  auto& io = *loop;
  http::Router router;
  add_service_routes(router, log_file_path);
  HttpServer server(io, router, AccessPolicy(port, AccessPolicy::origins_from_env()));

  int exit_code = 0;
  bool started = false;

  auto shutdown = [&]() -> Task<void> {
    server.stop();
    if (started && app.on_stop) {
      asio::steady_timer guard(io, SHUTDOWN_GRACE);
      guard.async_wait([&](boost::system::error_code ec) {
        if (!ec) {
          LOG_ERROR(log, "Shut-down took too long; stopping now");
          io.stop();
        }
      });
      try {
        co_await app.on_stop();
      } catch (const std::exception& e) {
        LOG_ERROR(log, "Stop hook failed: {}", e.what());
        exit_code = 1;
      }
      guard.cancel();
    }
    io.stop();
  };

  const platform::StopRequests stop_requests(io, [&](const std::string& what) {
    LOG_INFO(log, "Received {}; shutting down", what);
    asio::co_spawn(io, shutdown(), asio::detached);
  });

  asio::co_spawn(
      io,
      [&]() -> Task<void> {
        bool hook_entered = false;
        bool failed = false;
        try {
          if (app.on_start) {
            hook_entered = true;
            co_await app.on_start(io, router, log_file_path);
          }
          server.listen(static_cast<unsigned short>(port));
        } catch (const std::exception& e) {
          LOG_ERROR(log, "Application startup failed: {}", e.what());
          failed = true;
        }
        if (failed) {
          exit_code = 1;
          // What the start hook built (the job queue and its timers) belongs
          // to this loop: it must go before the loop does.
          if (hook_entered && app.on_stop) {
            try {
              co_await app.on_stop();
            } catch (const std::exception& e) {
              LOG_ERROR(log, "Stop hook failed: {}", e.what());
            }
          }
          io.stop();
          co_return;
        }
        started = true;
        LOG_INFO(log, "Serving on http://127.0.0.1:{}", server.port());
        co_await server.run();
      },
      asio::detached);

  io.run();
  // Work still queued on the helper threads holds handlers of this loop;
  // destroying it under them would crash the process on its way out.
  if (!wait_for_blocking_work(SHUTDOWN_GRACE)) {
    LOG_WARNING(log, "Blocking work still running at shut-down; leaving it behind");
    static_cast<void>(loop.release());
  }
  if (app.on_loop_end) app.on_loop_end();
  spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& l) { l->flush(); });
  return exit_code;
}

}  // namespace vexmoor::host
