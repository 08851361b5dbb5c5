/*
 * Sends one HTTP request or one burst of raw bytes per call, blocking the caller until the answer
 * is in. A call builds its own io_context and connection and shares nothing with the next, so
 * tests may mix them in any order. Connection failures surface as exceptions, except in
 * can_connect, which turns them into false.
 */
#include "support/http_client.hpp"

#include <algorithm>
#include <functional>
#include <utility>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace vexmoor::testing {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

std::optional<std::string> HttpResult::header(const std::string& lower_name) const {
  auto it = headers.find(lower_name);
  if (it == headers.end()) return std::nullopt;
  return it->second;
}

HttpResult http_request(int port, const std::string& method, const std::string& target,
                        const Headers& headers, const std::string& body) {
  asio::io_context io;
  beast::tcp_stream stream(io);
  stream.expires_after(std::chrono::seconds(60));
  stream.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));

  bhttp::request<bhttp::string_body> req{bhttp::string_to_verb(method), target, 11};
  // A method Beast has no verb for is sent with its text as given.
  if (req.method() == bhttp::verb::unknown) req.method_string(method);
  bool has_host = false;
  for (const auto& [name, value] : headers) {
    if (beast::iequals(name, "Host")) {
      has_host = true;
      // An empty Host still sets has_host, so no default is added and the request goes out without
      // the header.
      if (value.empty()) continue;
    }
    req.insert(name, value);
  }
  if (!has_host) req.set(bhttp::field::host, "127.0.0.1:" + std::to_string(port));
  req.body() = body;
  // Sets Content-Length from the body, so an empty POST states 0, while a GET without a body
  // states none.
  if (!body.empty() || method == "POST" || method == "PUT") req.prepare_payload();
  req.keep_alive(false);
  bhttp::write(stream, req);

  beast::flat_buffer buffer;
  bhttp::response_parser<bhttp::string_body> parser;
  // Beast's default limit for a response body is 8 MiB; this allows 4 GiB.
  parser.body_limit(1ull << 32);
  bhttp::read(stream, buffer, parser);
  HttpResult result;
  result.status = static_cast<int>(parser.get().result_int());
  for (const auto& field : parser.get()) {
    std::string name(field.name_string());
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    // Names are lowered to match header(). When a field repeats, the last value stays.
    result.headers[name] = std::string(field.value());
  }
  result.body = parser.get().body();
  beast::error_code ec;
  // The response is complete by now, so an error from a peer that closed first is dropped.
  stream.socket().shutdown(tcp::socket::shutdown_both, ec);
  return result;
}

std::string raw_exchange(int port, const std::string& bytes, std::chrono::milliseconds timeout,
                         const std::string& address) {
  asio::io_context io;
  tcp::socket socket(io);
  socket.connect(tcp::endpoint(asio::ip::make_address(address), static_cast<unsigned short>(port)));
  beast::error_code ec;
  // A peer may refuse a malformed request and close before reading all of it. The error is ignored
  // so that its answer can still be read.
  asio::write(socket, asio::buffer(bytes), ec);
  // Read until the peer closes, or give up when the time is over.
  std::string received;
  char chunk[4096];
  std::function<void(beast::error_code, std::size_t)> on_read = [&](beast::error_code read_ec,
                                                                    std::size_t n) {
    received.append(chunk, n);
    if (!read_ec) socket.async_read_some(asio::buffer(chunk), on_read);
  };
  socket.async_read_some(asio::buffer(chunk), on_read);
  // Runs on_read, which keeps asking for more until a read fails. That leaves no work and ends the
  // run early; otherwise it ends at the timeout with what has arrived.
  io.run_for(timeout);
  return received;
}

bool can_connect(const std::string& address, int port) {
  asio::io_context io;
  tcp::socket socket(io);
  beast::error_code ec;
  socket.connect(tcp::endpoint(asio::ip::make_address(address), static_cast<unsigned short>(port)), ec);
  return !ec;
}

}  // namespace vexmoor::testing
