// Job updates with 20 WebSocket clients connected and reading (each update
// stored and broadcast), GET /queue latency with 1,000 jobs, and a queue of
// 10,000 waiting jobs: GET /job/{id}, moves, adds and GET /queue at that size.
// Everything runs in this process: the service's loop on one thread, the
// clients on their own threads.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <future>
#include <thread>

#include <fmt/format.h>
#include <boost/asio/ip/tcp.hpp>

#include "api/client_registry.hpp"
#include "api/routes.hpp"
#include "api/websocket_channel.hpp"
#include "config/settings.hpp"
#include "host/http_server.hpp"
#include "jobqueue/job_queue.hpp"
#include "jobqueue/queue_state_store.hpp"
#include "jobqueue/sqlite_db.hpp"
#include "support/http_client.hpp"
#include "support/temp_env.hpp"
#include "support/ws_client.hpp"

using namespace vexmoor;
using Clock = std::chrono::steady_clock;

namespace {

// Two scenarios run one after the other, each with its own database and its own Service, which
// serves the real routes from a loop thread. The first measures updates broadcast to connected
// clients and then listings of a moderate queue; the second starts on a database filled beforehand
// and measures single requests against a long queue. Calls on the queue itself go through
// Service::on_loop, so they run on the loop thread, while HTTP requests are timed from the calling
// thread.
constexpr int CLIENTS = 20;
constexpr int UPDATES = 5000;
constexpr int JOBS = 1000;
constexpr int QUEUE_REQUESTS = 200;
constexpr int LONG_QUEUE = 10000;
constexpr int DETAIL_REQUESTS = 100;
constexpr int MOVES = 50;
constexpr int ADDS = 50;
constexpr int LONG_QUEUE_REQUESTS = 20;

int pick_port() {
  asio::io_context io;
  // Port 0 lets the system choose a free port. The acceptor closes on return, which releases the
  // port for the server to bind.
  asio::ip::tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

double millis_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Takes a copy, so sorting leaves the caller's order alone; the vector must not be empty. With 200
// samples the median is index 100 and p95 index 190; with 20 samples p95 is index 19, the same
// value as the maximum.
void print_spread(const char* what, std::vector<double> millis) {
  std::sort(millis.begin(), millis.end());
  std::printf("%s: median %.2f ms, p95 %.2f ms, max %.2f ms\n", what, millis[millis.size() / 2],
              millis[millis.size() * 95 / 100], millis.back());
}

// The service's job routes and WebSocket channel on a queue over `db`,
// served on a loop thread of its own.
struct Service {
  // The queue is started and the routes are added before the loop thread exists, so neither step
  // can overlap with a request being handled. start_millis covers queue.start() alone.
  explicit Service(const std::filesystem::path& db) : queue(io, db, clients) {
    const auto t0 = Clock::now();
    queue.start();
    start_millis = millis_since(t0);
    api::add_job_routes(router, queue);
    api::add_websocket_route(router, clients, queue);
    server.listen(static_cast<unsigned short>(port));
    asio::co_spawn(io, server.run(), asio::detached);
    loop = std::thread([this] { io.run(); });
  }
  ~Service() {
    // The stop is posted so that the server is touched on the loop thread. The join then makes
    // sure that thread has left run() before the members are destroyed.
    asio::post(io, [this] {
      server.stop();
      io.stop();
    });
    loop.join();
  }

  template <class Work>
  void on_loop(Work work) {
    // The wait keeps this frame alive, and with it work and done, which the coroutine uses by
    // reference. Never call this from the loop thread: it would block the very thread that has to
    // run the work.
    std::promise<void> done;
    asio::co_spawn(
        io,
        [&]() -> Task<void> {
          co_await work();
          done.set_value();
        },
        asio::detached);
    done.get_future().wait();
  }

  // The order of the members matters: they are initialised from top to bottom, so io and clients
  // exist before the queue that takes them, and port is chosen before the server uses it.
  asio::io_context io;
  http::Router router;
  api::ClientRegistry clients;
  jobqueue::JobQueue queue;
  int port = pick_port();
  host::HttpServer server{io, router, host::AccessPolicy(port, {})};
  std::thread loop;
  double start_millis = 0;
};

void updates_and_listing(const testing::TempDir& dir, const std::string& video) {
  Service service(dir.path() / "jobs.db");
  std::string job_id;
  service.on_loop([&]() -> Task<void> {
    job_id = service.queue.add_job(video, "playlist", std::nullopt, std::nullopt);
    // The co_return makes this lambda a coroutine; without it there would be no Task to return.
    co_return;
  });

  std::vector<std::unique_ptr<testing::WsClient>> sockets;
  for (int i = 0; i < CLIENTS; ++i) {
    sockets.push_back(std::make_unique<testing::WsClient>(service.port));
    sockets.back()->receive();  // the queue message
  }

  const auto start = Clock::now();
  service.on_loop([&]() -> Task<void> {
    for (int i = 0; i < UPDATES; ++i) {
      jobqueue::JobUpdate update;
      // Progress runs from 0 to 99 and starts over, so update 250 carries 50 and consecutive
      // updates always differ.
      update.progress = i % 100;
      update.fps = 30.0;
      update.eta = "00:10";
      co_await service.queue.update_job(job_id, update);
    }
  });
  // Taken once the last update_job has been awaited; reading the messages on the client side comes
  // later and is not part of the rate.
  const double update_seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::size_t delivered = 0;
  for (auto& s : sockets)
    while (s->receive_text(std::chrono::seconds(5))) ++delivered;
  std::printf(
      "update_job with %d WebSocket clients: %d updates in %.2f s = %.0f updates/s (%zu of %d messages "
      "delivered)\n",
      CLIENTS, UPDATES, update_seconds, UPDATES / update_seconds, delivered, UPDATES * CLIENTS);
  // The sockets go before the queue is filled, so these clients are not there for the adds that
  // follow.
  sockets.clear();

  service.on_loop([&]() -> Task<void> {
    // Starts at 1 because the job used for the updates is still in the queue: 999 more make 1,000.
    for (int i = 1; i < JOBS; ++i) service.queue.add_job(video, "playlist", std::nullopt, std::nullopt);
    co_return;
  });
  std::vector<double> millis;
  std::size_t body_size = 0;
  for (int i = 0; i < QUEUE_REQUESTS; ++i) {
    const auto t0 = Clock::now();
    auto reply = testing::http_request(service.port, "GET", "/queue");
    millis.push_back(millis_since(t0));
    body_size = reply.body.size();
  }
  print_spread(fmt::format("GET /queue with {} jobs ({} bytes)", JOBS, body_size).c_str(), millis);
}

// What a service that ran a long time leaves behind: `count` queued rows
// with their ranks in the dense form (0, 1, 2, ...) that older releases
// wrote. One transaction, so filling takes a moment rather than one durable
// commit per job.
std::vector<std::string> write_waiting_jobs(const std::filesystem::path& db, const std::string& video,
                                            int count) {
  { jobqueue::JobStore created(db); }
  { jobqueue::QueueStateStore created(db); }
  // Both stores above are closed again before this connection opens, so neither holds the file
  // while the rows are written.
  jobqueue::sqlite::Connection connection(db);
  jobqueue::sqlite::TransactionStatements transactions(connection);
  jobqueue::sqlite::Transaction transaction(connection, transactions,
                                            jobqueue::sqlite::Transaction::Mode::Write);
  jobqueue::sqlite::Statement job(
      connection,
      "INSERT INTO jobs (id, file_path, file_name, file_size, playlist_id, status, progress, stage, preset, "
      "crf, "
      "max_width, max_height, created_at) VALUES (?, ?, 'clip.mov', 5, 'playlist', 'queued', 0, 'queued', "
      "'medium', 23, 1920, 1080, ?)");
  jobqueue::sqlite::Statement rank(connection, "INSERT INTO queue_order (job_id, rank) VALUES (?, ?)");
  std::vector<std::string> ids;
  for (int i = 0; i < count; ++i) {
    ids.push_back(fmt::format("job-{:012x}", i));
    job.bind(1, ids.back());
    job.bind(2, video);
    // Each job is one second younger than the one before, in the same order as the ranks: job 3725
    // gets the time 01:02:05.
    job.bind(3, fmt::format("2026-01-01 {:02}:{:02}:{:02}.000000", i / 3600, i / 60 % 60, i % 60));
    job.run();
    // SQLite refuses new bindings on a statement that has been stepped and not reset, so both
    // statements are reset in every round.
    job.reset();
    rank.bind(1, ids.back());
    rank.bind(2, std::int64_t{i});
    rank.run();
    rank.reset();
  }
  transaction.commit();
  return ids;
}

void long_queue(const testing::TempDir& dir, const std::string& video) {
  const auto db = dir.path() / "long.db";
  // The rows must be in place before the Service is built, because its constructor starts the
  // queue and measures how long that takes.
  const auto ids = write_waiting_jobs(db, video, LONG_QUEUE);
  Service service(db);
  std::printf("Start with %d queued jobs: %.0f ms\n", LONG_QUEUE, service.start_millis);

  std::vector<double> millis;
  for (int i = 0; i < DETAIL_REQUESTS; ++i) {
    // Steps of 97 from index 50 reach 9653 at the last request, so the 100 lookups hit different
    // jobs spread over the line.
    const std::string& id = ids[(static_cast<std::size_t>(i) * 97 + 50) % ids.size()];
    const auto t0 = Clock::now();
    testing::http_request(service.port, "GET", "/job/" + id);
    millis.push_back(millis_since(t0));
  }
  print_spread(fmt::format("GET /job/{{id}} with {} queued jobs", LONG_QUEUE).c_str(), millis);

  // Jobs from all over the line to places all over it; each move also
  // builds the queue message for the (here absent) WebSocket clients.
  millis.clear();
  for (int i = 0; i < MOVES; ++i) {
    // 7919 shares no factor with 10,000, so no job is moved twice: the indexes begin 13, 7932,
    // 5851.
    const std::string& id = ids[(static_cast<std::size_t>(i) * 7919 + 13) % ids.size()];
    // Places begin 1, 4100, 8199 and then wrap to 2298. The doubled braces below are fmt's escape,
    // so the second body reads {"position": 4100}.
    const int place = (i * 4099 + 1) % LONG_QUEUE;
    const auto t0 = Clock::now();
    testing::http_request(service.port, "POST", "/job/" + id + "/move",
                          {{"Content-Type", "application/json"}},
                          fmt::format(R"({{"position": {}}})", place));
    millis.push_back(millis_since(t0));
  }
  print_spread(fmt::format("POST /job/{{id}}/move with {} queued jobs", LONG_QUEUE).c_str(), millis);

  millis.clear();
  // The clock runs inside the coroutine, so each figure is the add_job call alone, without HTTP or
  // the hop to the loop thread.
  service.on_loop([&]() -> Task<void> {
    for (int i = 0; i < ADDS; ++i) {
      const auto t0 = Clock::now();
      service.queue.add_job(video, "playlist", std::nullopt, std::nullopt);
      millis.push_back(millis_since(t0));
    }
    co_return;
  });
  print_spread(fmt::format("add_job with {} queued jobs (durable commits included)", LONG_QUEUE).c_str(),
               millis);

  millis.clear();
  for (int i = 0; i < LONG_QUEUE_REQUESTS; ++i) {
    const auto t0 = Clock::now();
    testing::http_request(service.port, "GET", "/queue");
    millis.push_back(millis_since(t0));
  }
  // The 50 jobs just added count too, so the listing is reported for 10,050.
  print_spread(fmt::format("GET /queue with {} queued jobs", LONG_QUEUE + ADDS).c_str(), millis);
}

}  // namespace

int main() {
  testing::TempDir dir;
  ::setenv("HOME", dir.path().c_str(), 1);
  config::reset_settings_for_tests(config::Settings{});
  const std::string video = (dir.path() / "clip.mov").string();
  // The content is five bytes long, matching the file_size of 5 in the rows that
  // write_waiting_jobs inserts.
  testing::write_file(video, "bytes");

  updates_and_listing(dir, video);
  long_queue(dir, video);
  return 0;
}
