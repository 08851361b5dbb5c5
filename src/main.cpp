// Vexmoor Transcoder: the local media service started by the desktop
// application. Wires the subsystems into the service host.
#include <memory>

#include "api/api_routes.hpp"
#include "api/client_registry.hpp"
#include "common/log.hpp"
#include "host/service.hpp"
#include "jobqueue/job_queue.hpp"
#include "jobqueue/job_worker.hpp"
#include "jobqueue/sequence_jobs.hpp"
#include "transcoder/process.hpp"

int main() {
  using namespace vexmoor;
  api::ClientRegistry clients;
  std::unique_ptr<jobqueue::JobQueue> job_queue;
  asio::io_context* loop = nullptr;

  host::Application app;
  app.on_start = [&](asio::io_context& io, http::Router& router, const std::string& log_path) -> Task<void> {
    const auto log = logging::get("main");
    LOG_INFO(log, "Starting Vexmoor Transcoder server...");
    loop = &io;
    job_queue = std::make_unique<jobqueue::JobQueue>(io, jobqueue::get_database_path(), clients);
    jobqueue::WorkerOptions worker_options;
    worker_options.sequence_transcoder = jobqueue::make_sequence_transcoder(io);
    job_queue->set_worker(jobqueue::make_job_worker(io, std::move(worker_options)));
    job_queue->start();
    asio::co_spawn(io, job_queue->sweep_upload_folder(), asio::detached);
    LOG_INFO(log, "Job queue initialized and started");
    api::add_api_routes(router, io, *job_queue, clients, log_path);
    co_return;
  };
  app.on_stop = [&]() -> Task<void> {
    const auto log = logging::get("main");
    LOG_INFO(log, "Shutting down Vexmoor Transcoder server...");
    if (loop == nullptr) co_return;
    // Nothing starts from now on: not the next encoder of the job in hand,
    // not a health check's test encode.
    transcoder::refuse_new_processes(*loop);
    // Before its FFmpeg ends, so the worker abandons its job instead of
    // recording the killed FFmpeg as a failure. The queue itself stays until
    // the loop has ended: a request still inside a handler may reach it, and
    // is refused (503) from now on.
    if (job_queue) job_queue->request_stop();
    // No FFmpeg may outlive the service and keep writing files.
    co_await transcoder::stop_all_processes(*loop, std::chrono::seconds(5));
    if (job_queue) {
      co_await job_queue->stop();
      LOG_INFO(log, "Job queue stopped");
    }
  };
  // Its timers belong to the loop: gone after the loop's work, before the loop.
  app.on_loop_end = [&] { job_queue.reset(); };
  return host::run_service(std::move(app));
}
