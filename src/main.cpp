// Vexmoor Transcoder: the local media service started by the desktop
// application. Wires the subsystems into the service host.
#include <memory>

#include "common/log.hpp"
#include "host/service.hpp"
#include "jobqueue/job_store.hpp"

int main() {
  using namespace vexmoor;
  std::unique_ptr<jobqueue::JobStore> store;

  host::Application app;
  app.on_start = [&](asio::io_context&, http::Router&, const std::string&) -> Task<void> {
    const auto log = logging::get("main");
    LOG_INFO(log, "Starting Vexmoor Transcoder server...");
    store = std::make_unique<jobqueue::JobStore>(jobqueue::get_database_path());
    co_return;
  };
  app.on_stop = [&]() -> Task<void> {
    const auto log = logging::get("main");
    LOG_INFO(log, "Shutting down Vexmoor Transcoder server...");
    store.reset();
    co_return;
  };
  return host::run_service(std::move(app));
}
