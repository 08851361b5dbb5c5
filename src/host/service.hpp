#pragma once
// The service host: prepares the process, sets up logging, loads the
// settings, serves HTTP on 127.0.0.1 until the system asks it to stop, and
// runs the application's start and stop hooks around serving.
#include <functional>
#include <string>

#include "common/asio.hpp"
#include "host/http.hpp"

namespace vexmoor::host {

// What the rest of the application plugs into the host.
struct Application {
  // Runs once before the first request is served; a failure ends the process
  // without serving. May add routes to the router.
  std::function<Task<void>(asio::io_context&, http::Router&, const std::string& log_file_path)> on_start;
  // Runs once at shut-down, after the server has stopped accepting.
  std::function<Task<void>()> on_stop;
  // Runs once the loop has ended (nothing of it runs any more) and before
  // the loop itself goes: what the start hook built on the loop goes here.
  std::function<void()> on_loop_end;
};

// Points SSL_CERT_FILE at the CA bundle shipped beside the executable (or the
// system bundle) when it is unset; an existing value is left alone.
void ensure_ca_bundle();

// Runs the whole service; returns the process exit code.
int run_service(Application app);

}  // namespace vexmoor::host
