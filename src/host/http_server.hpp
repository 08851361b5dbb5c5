#pragma once
// The HTTP/1.1 server: loopback only, one coroutine per connection on the
// caller's event loop. Every request passes the access policy before its body
// is read or a handler runs; every network step has a deadline and every
// parser a limit, so a slow or hostile client only ever costs its own
// connection.
#include <chrono>
#include <cstddef>
#include <memory>

#include "common/asio.hpp"
#include "host/access_policy.hpp"
#include "host/http.hpp"

namespace vexmoor::host {

struct ServerLimits {
  std::size_t header_limit = 16 * 1024;             // request line and headers
  std::chrono::seconds header_timeout{30};          // to receive a whole request head
  std::chrono::seconds body_idle_timeout{60};       // longest pause inside a body
  std::chrono::seconds write_timeout{60};           // to send one answer
  std::size_t max_connections = 512;                // further ones are closed at once
  std::size_t websocket_max_message = 1024 * 1024;  // larger: closed with "message too big"
  std::chrono::seconds websocket_send_deadline{5};  // a client slower than this is dropped
};

class HttpServer {
 public:
  HttpServer(asio::io_context& io, const http::Router& router, AccessPolicy policy, ServerLimits limits = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds 127.0.0.1:port (0 picks a free port). Throws std::system_error.
  void listen(unsigned short port);
  // The bound port.
  unsigned short port() const;
  // Accepts connections until stop().
  Task<void> run();
  // Stops accepting and closes every open connection.
  void stop();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace vexmoor::host
