// Raw bytes sent to the real HTTP server with every route of the service
// (no job worker, so nothing runs FFmpeg). "{PORT}" in the input becomes the
// server's port, so seeds can carry a Host header the access policy accepts.
// A connection must be answered and closed once the client has sent its
// bytes and shut its side; a "500 Internal Server Error" means a handler let
// an unexpected exception escape.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include "api/client_registry.hpp"
#include "api/routes.hpp"
#include "api/websocket_channel.hpp"
#include "fuzz_support.hpp"
#include "host/access_policy.hpp"
#include "host/http_server.hpp"
#include "host/service_routes.hpp"
#include "jobqueue/job_queue.hpp"
#include "jobqueue/job_store.hpp"

namespace {

using namespace vexmoor;
using tcp = asio::ip::tcp;

// Longest a connection may stay unanswered after the client's last byte.
constexpr std::chrono::seconds ANSWER_DEADLINE{5};

unsigned short free_port(asio::io_context& io) {
  tcp::acceptor probe(io, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
  return probe.local_endpoint().port();
}

struct Service {
  asio::io_context io{1};
  api::ClientRegistry clients;
  std::unique_ptr<jobqueue::JobQueue> queue;
  http::Router router;
  std::unique_ptr<host::HttpServer> server;
  unsigned short port = 0;

  Service() {
    const auto& root = fuzz::prepare_process();
    // Jobs wait forever: no worker is set and start() is never called.
    queue = std::make_unique<jobqueue::JobQueue>(io, jobqueue::get_database_path(), clients);
    const std::string log_file = (root / "home/server.log").string();
    host::add_service_routes(router, log_file);
    api::add_job_routes(router, *queue);
    api::add_upload_routes(router, *queue);
    api::add_settings_routes(router);
    api::add_sequence_routes(router, io, *queue);
    api::add_health_routes(router, io, log_file);
    api::add_websocket_route(router, clients, *queue);
    // The policy needs the port before the server exists.
    port = free_port(io);
    server = std::make_unique<host::HttpServer>(io, router, host::AccessPolicy(port, {}));
    server->listen(port);
    asio::co_spawn(io, server->run(), asio::detached);
  }
};

std::string with_port(std::string_view input, unsigned short port) {
  static constexpr std::string_view PLACEHOLDER = "{PORT}";
  const std::string number = std::to_string(port);
  std::string out;
  out.reserve(input.size());
  for (std::size_t pos = 0;;) {
    const std::size_t at = input.find(PLACEHOLDER, pos);
    out.append(input.substr(pos, at == std::string_view::npos ? std::string_view::npos : at - pos));
    if (at == std::string_view::npos) break;
    out += number;
    pos = at + PLACEHOLDER.size();
  }
  return out;
}

Task<void> exchange(Service& service, const std::string& request, std::string& answer, bool& done) {
  tcp::socket socket(service.io);
  boost::system::error_code ec;
  co_await socket.async_connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), service.port),
                                asio::redirect_error(asio::use_awaitable, ec));
  if (ec) fuzz::fail("cannot connect to the server: " + ec.message());
  // The server may answer and close before reading everything: a failed
  // write is no fault, the answer read below is what counts.
  co_await asio::async_write(socket, asio::buffer(request), asio::redirect_error(asio::use_awaitable, ec));
  socket.shutdown(tcp::socket::shutdown_send, ec);
  char buffer[16 * 1024];
  for (;;) {
    const std::size_t got =
        co_await socket.async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
    answer.append(buffer, got);
    if (ec) break;
  }
  done = true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Service* service = new Service();  // lives for the whole process
  const std::string request = with_port(fuzz::as_text(data, size), service->port);

  std::string answer;
  bool done = false;
  asio::co_spawn(service->io, exchange(*service, request, answer, done), asio::detached);
  const auto deadline = std::chrono::steady_clock::now() + ANSWER_DEADLINE;
  while (!done && std::chrono::steady_clock::now() < deadline) service->io.run_one_until(deadline);
  if (!done) fuzz::fail("connection neither answered nor closed after the request was sent");

  if (!answer.empty() && answer.rfind("HTTP/1.", 0) != 0) fuzz::fail("answer is not an HTTP/1.x response");
  // As a whole body: headers may echo request text (an allowed Origin).
  if (answer.find("\r\n\r\n"
                  R"({"detail":"Internal Server Error"})") != std::string::npos)
    fuzz::fail("a handler failed with an unexpected exception (500)");
  return 0;
}
