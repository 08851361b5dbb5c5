// Broadcasts in process: a real server and real clients, one of which stops
// reading. The stalled client must be dropped, not hold up the others.
#include <atomic>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "api/client_registry.hpp"
#include "host/http_server.hpp"
#include "support/service_process.hpp"
#include "support/ws_client.hpp"

namespace vexmoor::testing {
namespace {

using Json = nlohmann::ordered_json;

class BroadcastFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    router.add_websocket("/ws", [this](std::shared_ptr<http::WebSocket> client) -> Task<void> {
      registry.add(client);
      const Json hello = {{"type", "hello"}};
      co_await api::safe_send(*client, hello);
      while (co_await client->read()) {
      }
      registry.remove(client.get());
    });
    host::ServerLimits limits;
    limits.websocket_send_deadline = send_deadline();
    const int chosen = free_port();
    server = std::make_unique<host::HttpServer>(io, router, host::AccessPolicy(chosen, {}), limits);
    server->listen(static_cast<unsigned short>(chosen));
    asio::co_spawn(io, server->run(), asio::detached);
    thread = std::thread([this] { io.run(); });
  }
  void TearDown() override {
    asio::post(io, [this] { server->stop(); });
    io.stop();
    thread.join();
  }
  virtual std::chrono::seconds send_deadline() const { return std::chrono::seconds(2); }

  // Runs `work` on the loop and waits for it.
  template <class F>
  auto on_loop(F work) {
    using R = decltype(work());
    std::promise<R> result;
    asio::post(io, [&] { result.set_value(work()); });
    return result.get_future().get();
  }
  void broadcast_on_loop(const Json& message, int times) {
    std::promise<void> done;
    asio::co_spawn(
        io,
        [&]() -> Task<void> {
          for (int i = 0; i < times; ++i) co_await registry.broadcast_message(message);
          done.set_value();
        },
        asio::detached);
    ASSERT_EQ(done.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
  }
  int port() { return server->port(); }
  bool registry_shrinks_to(std::size_t size) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (on_loop([&] { return registry.size(); }) > size) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return on_loop([&] { return registry.size(); }) == size;
  }

  asio::io_context io;
  http::Router router;
  api::ClientRegistry registry;
  std::unique_ptr<host::HttpServer> server;
  std::thread thread;
};

TEST_F(BroadcastFixture, StalledClientHoldsUpNobodyAndIsDroppedAtItsDeadline) {
  WsClient reader(port()), stalled(port());
  ASSERT_TRUE(reader.receive());
  ASSERT_TRUE(stalled.receive());
  stalled.stop_reading();
  ASSERT_EQ(on_loop([&] { return registry.size(); }), 2u);

  // Far more than the socket buffers hold, so the stalled client's queue
  // cannot drain; the reader still gets every message, in order, at once.
  const int count = 60;
  for (int i = 0; i < count; ++i)
    broadcast_on_loop({{"type", "progress"}, {"n", i}, {"padding", std::string(512 * 1024, 'p')}}, 1);
  for (int i = 0; i < count; ++i) {
    const auto message = reader.receive_text(std::chrono::seconds(10));
    ASSERT_TRUE(message) << "message " << i;
    EXPECT_EQ(Json::parse(*message)["n"], i);
  }

  // Its oldest message waits past the send deadline (2 s here): dropped.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (on_loop([&] { return registry.size(); }) > 1 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    broadcast_on_loop({{"type", "ping"}}, 1);
  }
  EXPECT_EQ(on_loop([&] { return registry.size(); }), 1u);
}

class PatientBroadcastFixture : public BroadcastFixture {
 protected:
  std::chrono::seconds send_deadline() const override { return std::chrono::seconds(300); }
};

TEST_F(PatientBroadcastFixture, ClientWhoseQueueOverflowsIsDroppedAtOnce) {
  WsClient reader(port()), stalled(port());
  ASSERT_TRUE(reader.receive());
  ASSERT_TRUE(stalled.receive());
  stalled.stop_reading();
  // The reader keeps reading while the messages go out, and never falls far
  // behind: only the stalled client's queue grows.
  std::atomic<int> received = 0;
  std::thread reading([&] {
    while (received < 600 && reader.receive_text(std::chrono::seconds(10))) ++received;
  });
  // More 64 KiB messages than the socket buffers and the queue hold together.
  const Json medium = {{"type", "progress"}, {"padding", std::string(64 * 1024, 'p')}};
  for (int i = 0; i < 600; ++i) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (received < i - 50 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    broadcast_on_loop(medium, 1);
  }
  EXPECT_EQ(on_loop([&] { return registry.size(); }), 1u) << "dropped long before its deadline";
  reading.join();
  EXPECT_EQ(received, 600);
}

TEST_F(BroadcastFixture, GoneClientsAreRemovedAndSendsToThemFail) {
  WsClient stays(port()), leaves(port());
  ASSERT_TRUE(stays.receive());
  ASSERT_TRUE(leaves.receive());
  leaves.drop();
  broadcast_on_loop(Json{{"type", "progress"}, {"jobId", "j"}}, 3);
  // Messages are queued per client: the gone one is noticed when its write
  // or its read fails, a moment later.
  EXPECT_TRUE(registry_shrinks_to(1));
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(stays.receive(), Json::parse(R"({"type": "progress", "jobId": "j"})"));

  // With nobody registered a broadcast does nothing and returns.
  stays.drop();
  broadcast_on_loop(Json{{"type", "progress"}}, 2);
  EXPECT_TRUE(registry_shrinks_to(0));
}

}  // namespace
}  // namespace vexmoor::testing
