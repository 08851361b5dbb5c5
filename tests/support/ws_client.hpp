#pragma once
// A WebSocket test client: connects to the service, reads every message on a
// thread of its own, and lets the test wait for the next one with a time-out.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/http_client.hpp"

namespace vexmoor::testing {

class WsClient {
 public:
  // Connects to ws://127.0.0.1:port/ws; throws when the upgrade is refused.
  explicit WsClient(int port, const Headers& headers = {});
  ~WsClient();
  WsClient(const WsClient&) = delete;
  WsClient& operator=(const WsClient&) = delete;

  void send(const std::string& text);
  void send(const char* text) { send(std::string(text)); }
  void send(const nlohmann::ordered_json& message) { send(message.dump()); }
  // The next text message, or nothing when none came within `timeout`.
  std::optional<std::string> receive_text(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  std::optional<nlohmann::ordered_json> receive(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Waits until the server has closed the connection; its close code, or -1
  // when the connection ended without a close frame, nothing on time-out.
  std::optional<int> wait_closed(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Stops reading without closing: the client looks stalled to the server.
  void stop_reading();
  // Drops the TCP connection without a closing handshake.
  void drop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vexmoor::testing
