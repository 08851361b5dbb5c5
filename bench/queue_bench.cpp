// Job updates with 20 WebSocket clients connected and reading (each update
// stored and broadcast), and GET /queue latency with 1,000 jobs. Everything
// runs in this process: the service's loop on one thread, the clients on
// their own threads.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <future>
#include <thread>

#include <boost/asio/ip/tcp.hpp>

#include "api/client_registry.hpp"
#include "api/routes.hpp"
#include "api/websocket_channel.hpp"
#include "config/settings.hpp"
#include "host/http_server.hpp"
#include "jobqueue/job_queue.hpp"
#include "support/http_client.hpp"
#include "support/temp_env.hpp"
#include "support/ws_client.hpp"

using namespace vexmoor;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int CLIENTS = 20;
constexpr int UPDATES = 5000;
constexpr int JOBS = 1000;
constexpr int QUEUE_REQUESTS = 200;

// Binding to port 0 lets the system choose a free port. The acceptor closes on return, which
// leaves the port for the server to bind.
int pick_port() {
  asio::io_context io;
  asio::ip::tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

}  // namespace

int main() {
  testing::TempDir dir;
  ::setenv("HOME", dir.path().c_str(), 1);
  config::reset_settings_for_tests(config::Settings{});
  const std::string video = (dir.path() / "clip.mov").string();
  testing::write_file(video, "bytes");

  asio::io_context io;
  http::Router router;
  api::ClientRegistry clients;
  jobqueue::JobQueue queue(io, dir.path() / "jobs.db", clients);
  queue.start();
  api::add_job_routes(router, queue);
  api::add_websocket_route(router, clients, queue);
  const int port = pick_port();
  host::HttpServer server(io, router, host::AccessPolicy(port, {}));
  // Listening starts before the loop thread and the clients exist, so the first connection finds
  // an open port.
  server.listen(static_cast<unsigned short>(port));
  asio::co_spawn(io, server.run(), asio::detached);
  std::thread loop([&] { io.run(); });

  // Runs a coroutine on the service's loop and blocks the calling thread until it has finished.
  // The wait is what lets the inner lambda capture work and done by reference, and it keeps queue
  // calls on the loop's thread.
  auto on_loop = [&](auto work) {
    std::promise<void> done;
    asio::co_spawn(io, [&]() -> Task<void> { co_await work(); done.set_value(); }, asio::detached);
    done.get_future().wait();
  };

  std::string job_id;
  on_loop([&]() -> Task<void> {
    job_id = queue.add_job(video, "playlist", std::nullopt, std::nullopt);
    co_return;
  });

  std::vector<std::unique_ptr<testing::WsClient>> sockets;
  for (int i = 0; i < CLIENTS; ++i) {
    sockets.push_back(std::make_unique<testing::WsClient>(port));
    // Taken before the clock starts, so it is not counted among the delivered updates.
    sockets.back()->receive();  // the queue message
  }

  const auto start = Clock::now();
  on_loop([&]() -> Task<void> {
    for (int i = 0; i < UPDATES; ++i) {
      jobqueue::JobUpdate update;
      // Progress cycles through 0 to 99 and so never reaches 100.
      update.progress = i % 100;
      update.fps = 30.0;
      update.eta = "00:10";
      co_await queue.update_job(job_id, update);
    }
  });
  // The clock stops once the last update_job has been awaited. Messages still on their way to the
  // clients are counted below, outside the measured time.
  const double update_seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::size_t delivered = 0;
  // Drains one client after another, moving on when a client has nothing more within 5 seconds.
  // Full delivery is 5,000 x 20 = 100,000 messages.
  for (auto& s : sockets)
    while (s->receive_text(std::chrono::seconds(5))) ++delivered;
  std::printf("update_job with %d WebSocket clients: %d updates in %.2f s = %.0f updates/s (%zu of %d messages delivered)\n",
              CLIENTS, UPDATES, update_seconds, UPDATES / update_seconds, delivered, UPDATES * CLIENTS);
  // Dropping the clients first keeps the broadcasts of the next jobs from going to them.
  sockets.clear();

  on_loop([&]() -> Task<void> {
    // Starts at 1 because the job used for the updates is already queued: 999 more make 1,000.
    for (int i = 1; i < JOBS; ++i) queue.add_job(video, "playlist", std::nullopt, std::nullopt);
    co_return;
  });
  std::vector<double> millis;
  std::size_t body_size = 0;
  for (int i = 0; i < QUEUE_REQUESTS; ++i) {
    const auto t0 = Clock::now();
    auto reply = testing::http_request(port, "GET", "/queue");
    millis.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    body_size = reply.body.size();
  }
  // Sorting lets the printout pick by index: of 200 times, the median is element 100 and p95 is
  // element 190.
  std::sort(millis.begin(), millis.end());
  std::printf("GET /queue with %d jobs (%zu bytes): median %.2f ms, p95 %.2f ms\n", JOBS, body_size,
              millis[millis.size() / 2], millis[millis.size() * 95 / 100]);

  // Posted so that the server is stopped on the loop's own thread. io.stop() then makes run()
  // return, which the join waits for.
  asio::post(io, [&] { server.stop(); io.stop(); });
  loop.join();
  return 0;
}
