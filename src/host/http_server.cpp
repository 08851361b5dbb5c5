/*
 * Accepts loopback connections and runs a coroutine for each one, which reads requests in turn,
 * checks them against the access policy, hands them to a route and writes the answer. A request on
 * a WebSocket path leaves that loop instead: serve fills in an Upgrade, and session passes the
 * connection on to run_websocket. The accept loop, the sessions and stop() share the connection
 * list and the stopping flag without a lock, so they all belong on the one thread that runs the
 * io_context. Call listen() before run(); stop() ends both the loop and the sessions.
 */
#include "host/http_server.hpp"

#include <limits>
#include <list>
#include <optional>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "common/log.hpp"
#include "common/utf8.hpp"
#include "host/cors.hpp"
#include "host/logs.hpp"
#include "host/websocket_session.hpp"

#include <boost/beast/websocket/rfc6455.hpp>

namespace vexmoor::host {
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Each valid escape becomes one byte: %2F gives 2 * 16 + 15 = 47, a slash. An incomplete or
// invalid one, such as %4 or %zz, is kept as written. A plus spelled %2B is pushed directly and so
// stays a plus even when plus_is_space is set.
std::string percent_decode(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = hex_value(s[i + 1]), lo = hex_value(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(plus_is_space && s[i] == '+' ? ' ' : s[i]);
  }
  return out;
}

// The query is cut at & and = before decoding, so escaped ones stay part of a name or value:
// a=1%262&b gives a = 1&2 and an empty b. The path is decoded whole before the router splits it,
// so an escaped slash does separate segments.
void split_target(std::string_view target, http::Request& request) {
  std::size_t q = target.find('?');
  // Escapes may spell bytes that are not UTF-8; such bytes become U+FFFD, as
  // every text the service keeps, logs or answers must be UTF-8.
  request.path = to_valid_utf8(percent_decode(target.substr(0, q), false));
  if (q == std::string_view::npos) return;
  std::string_view rest = target.substr(q + 1);
  while (!rest.empty()) {
    std::size_t amp = rest.find('&');
    std::string_view item = rest.substr(0, amp);
    if (!item.empty()) {
      std::size_t eq = item.find('=');
      request.query.emplace_back(
          to_valid_utf8(percent_decode(item.substr(0, eq), true)),
          eq == std::string_view::npos ? "" : to_valid_utf8(percent_decode(item.substr(eq + 1), true)));
    }
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
}

using Parser = bhttp::request_parser<bhttp::buffer_body>;
constexpr std::size_t READ_BUFFER_BYTES = 256 * 1024;

// Pulls a request's body from the connection on demand, so a handler can
// stream a large upload to disk instead of holding it.
class SocketBody final : public http::BodySource {
 public:
  // Only references are kept: the stream, buffer, parser and limits must outlive this object.
  SocketBody(beast::tcp_stream& stream, beast::flat_buffer& buffer, Parser& parser,
             const ServerLimits& limits)
      : stream_(stream), buffer_(buffer), parser_(parser), limits_(limits) {}

  Task<std::size_t> read_some(std::span<char> out) override {
    if (failed_) throw http::HttpError(400, "Malformed or incomplete request body");
    if (out.empty()) co_return 0;
    co_await send_continue_if_expected();
    // Beast reads at most the buffer's spare capacity per call: give it room
    // so a large body arrives in large pieces.
    if (buffer_.capacity() < READ_BUFFER_BYTES) buffer_.reserve(READ_BUFFER_BYTES);
    // A read may consume only framing, such as a chunk header, and deliver no body bytes.
    // Returning 0 then would tell the caller that the body had ended, so the loop reads again
    // until bytes arrive or the parser is done.
    while (!parser_.is_done()) {
      auto& body = parser_.get().body();
      body.data = out.data();
      body.size = out.size();
      body.more = true;
      beast::error_code ec;
      // The deadline is renewed for each read, so a large upload may take as long as it likes
      // while data keeps coming.
      stream_.expires_after(limits_.body_idle_timeout);
      co_await bhttp::async_read_some(stream_, buffer_, parser_,
                                      asio::redirect_error(asio::use_awaitable, ec));
      // need_buffer says that the caller's buffer is full, which is a normal result here.
      if (ec == bhttp::error::need_buffer) ec = {};
      if (ec) {
        failed_ = true;
        throw http::HttpError(400, "Malformed or incomplete request body");
      }
      // The parser leaves the unused space in size: with a buffer of 16384 bytes and 4000 left,
      // 12384 were read.
      std::size_t got = out.size() - parser_.get().body().size;
      if (got > 0) co_return got;
    }
    co_return 0;
  }

  std::optional<std::uint64_t> content_length() const override {
    auto length = parser_.content_length();
    if (!length) return std::nullopt;
    return *length;
  }

 private:
  // Runs at the first body read, not when the head arrives, so a client that waits for 100
  // Continue gets a refusal or a 404 without having sent its body. The flag is set before the
  // write, so the interim answer is tried at most once.
  Task<void> send_continue_if_expected() {
    if (continue_sent_) co_return;
    continue_sent_ = true;
    auto expect = parser_.get()[bhttp::field::expect];
    if (!beast::iequals(expect, "100-continue")) co_return;
    bhttp::response<bhttp::empty_body> interim{bhttp::status::continue_, parser_.get().version()};
    stream_.expires_after(limits_.write_timeout);
    co_await bhttp::async_write(stream_, interim, asio::use_awaitable);
  }

  beast::tcp_stream& stream_;
  beast::flat_buffer& buffer_;
  Parser& parser_;
  const ServerLimits& limits_;
  bool continue_sent_ = false;
  bool failed_ = false;
};

}  // namespace

// Held by shared_ptr because the accept loop and the sessions each keep a reference and may
// outlast the HttpServer. io and router are plain references and must live until those coroutines
// have ended.
struct HttpServer::Impl : std::enable_shared_from_this<HttpServer::Impl> {
  Impl(asio::io_context& io_context, const http::Router& r, AccessPolicy p, ServerLimits l)
      : io(io_context), router(r), policy(std::move(p)), limits(l), acceptor(io_context) {}

  asio::io_context& io;
  const http::Router& router;
  AccessPolicy policy;
  ServerLimits limits;
  tcp::acceptor acceptor;
  // Points at streams that live in the frames of running sessions; each session adds and removes
  // its own entry.
  std::list<beast::tcp_stream*> connections;
  bool stopping = false;

  // The refusal for a request the access policy does not let through.
  std::optional<http::Response> refusal(const http::Request& request) const {
    if (auto host = policy.check_host(request.header("Host")); !host.allowed)
      return http::Response::json({{"detail", host.detail}}, 403);
    if (auto cross = policy.check_origin(request.header("Origin"), request.header("Sec-Fetch-Site"));
        !cross.allowed)
      return http::Response::json({{"detail", cross.detail}}, 403);
    return std::nullopt;
  }

  // The policy check comes first, so neither a preflight nor a handler is reached by a refused
  // request, and the refusal carries no cross-origin headers. Exceptions from the handler end here
  // as ordinary answers, so the connection can go on to its next request.
  Task<http::Response> dispatch(http::Request& request) {
    const auto origin = request.header("Origin");
    if (auto refused = refusal(request)) co_return std::move(*refused);
    if (cors::is_preflight(request)) co_return cors::preflight(request);

    http::Response response;
    auto match = router.match(request.method, request.path);
    if (match.handler == nullptr) {
      response = match.status == 405 ? http::Response::json({{"detail", "Method Not Allowed"}}, 405)
                                     : http::Response::json({{"detail", "Not Found"}}, 404);
    } else {
      request.path_params = std::move(match.params);
      std::exception_ptr failure;
      try {
        response = co_await (*match.handler)(request);
      } catch (...) {
        failure = std::current_exception();
      }
      if (failure) response = http::error_response(failure);
    }
    // Errors and 404s are decorated too; otherwise a page on an allowed origin could not read why
    // its request failed.
    cors::decorate(response, origin);
    co_return response;
  }

  Task<void> write(beast::tcp_stream& stream, http::Response& response, unsigned version, bool keep_alive) {
    bhttp::response<bhttp::string_body> out{static_cast<bhttp::status>(response.status), version};
    out.set(bhttp::field::content_type, response.content_type);
    // insert keeps earlier fields of the same name where set would replace them, so a header may
    // be given more than once.
    for (auto& [name, value] : response.headers) out.insert(name, value);
    out.body() = std::move(response.body);
    out.keep_alive(keep_alive);
    // Derives Content-Length from the body, so the body must be in place by now.
    out.prepare_payload();
    beast::error_code ec;
    stream.expires_after(limits.write_timeout);
    co_await bhttp::async_write(stream, out, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) throw beast::system_error(ec);
  }

  // For requests whose head could not be read: there is no reliable version to echo, so the answer
  // is HTTP/1.1 (11) and announces a close. A failed write is ignored because the connection is
  // ending anyway.
  Task<void> refuse(beast::tcp_stream& stream, int status, const char* detail) {
    http::Response response = http::Response::json({{"detail", detail}}, status);
    try {
      co_await write(stream, response, 11, false);
    } catch (const std::exception&) {
    }
  }

  // A request that asks to become a WebSocket on a WebSocket route.
  struct Upgrade {
    // Owns the request head that the handshake still needs after serve has returned.
    std::unique_ptr<Parser> parser;
    const http::WebSocketHandler* handler = nullptr;
  };

  Task<void> session(tcp::socket socket) {
    auto self = shared_from_this();
    beast::tcp_stream stream(std::move(socket));
    auto slot = connections.insert(connections.end(), &stream);
    // Shared by all requests of the connection, since a read may already take in the first bytes
    // of the next one.
    beast::flat_buffer buffer;
    Upgrade upgrade;
    try {
      co_await serve(stream, buffer, upgrade);
    } catch (const std::exception& e) {
      LOG_DEBUG(http_log(), "Connection ended: {}", e.what());
    }
    // Must come before the stream is moved or destroyed, or stop() would follow a pointer to a
    // stream that is no longer there.
    connections.erase(slot);
    if (upgrade.handler != nullptr && !stopping) {
      co_await run_websocket(std::move(stream), upgrade);
      co_return;
    }
    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream.socket().close(ignored);
  }

  // Takes over the stream, while upgrade stays in the frame of the waiting session. Failures are
  // only logged, as no HTTP answer can follow a handshake.
  Task<void> run_websocket(beast::tcp_stream stream, Upgrade& upgrade) {
    std::shared_ptr<http::WebSocket> socket;
    try {
      socket = co_await accept_websocket(std::move(stream), upgrade.parser->get(),
                                         {limits.websocket_max_message, limits.websocket_send_deadline});
    } catch (const std::exception& e) {
      LOG_DEBUG(http_log(), "WebSocket handshake failed: {}", e.what());
      co_return;
    }
    try {
      co_await (*upgrade.handler)(socket);
    } catch (const std::exception& e) {
      LOG_ERROR(http_log(), "WebSocket handler failed: {}", e.what());
    }
    socket->close();
  }

  Task<void> serve(beast::tcp_stream& stream, beast::flat_buffer& buffer, Upgrade& upgrade) {
    while (!stopping) {
      // A Beast parser handles a single message, so each request needs a new one.
      auto parser_owner = std::make_unique<Parser>();
      Parser& parser = *parser_owner;
      parser.header_limit(static_cast<std::uint32_t>(limits.header_limit));
      // Bodies are bounded by whoever consumes them (uploads have no limit).
      parser.body_limit(std::numeric_limits<std::uint64_t>::max());
      beast::error_code ec;
      // Covers the idle wait for the next request as well as the reading of its head.
      stream.expires_after(limits.header_timeout);
      co_await bhttp::async_read_header(stream, buffer, parser,
                                        asio::redirect_error(asio::use_awaitable, ec));
      // The client has left, stayed silent too long or been cut off by stop(), so the connection
      // ends without an answer.
      if (ec == bhttp::error::end_of_stream || ec == asio::error::eof || ec == beast::error::timeout ||
          ec == asio::error::operation_aborted || ec == asio::error::connection_reset)
        co_return;
      if (ec == bhttp::error::header_limit)
        co_return co_await refuse(stream, 431, "Request header too large");
      if (ec == bhttp::error::need_buffer) ec = {};  // the head is complete; body bytes wait
      if (ec) {
        LOG_DEBUG(http_log(), "Malformed request: {}", ec.message());
        co_return co_await refuse(stream, 400, "Malformed request");
      }

      const auto& head = parser.get();
      http::Request request;
      request.method = std::string(head.method_string());
      const std::string_view target(head.target().data(), head.target().size());
      split_target(target, request);
      request.target = to_valid_utf8(target);
      for (const auto& field : head) request.headers.emplace_back(field.name_string(), field.value());
      // request points at this local, so a handler must not use the body after its task has
      // finished.
      SocketBody body(stream, buffer, parser, limits);
      request.body = &body;

      // WebSocket paths are looked up before the routes, so a route added at the same path is not
      // reached. They also bypass dispatch, which is why the access policy has to be asked here
      // again.
      if (const auto* ws_handler = router.websocket(request.path)) {
        auto refused = refusal(request);
        if (!refused && !boost::beast::websocket::is_upgrade(head))
          refused = http::Response::json({{"detail", "WebSocket upgrade required"}}, 400);
        if (refused) {
          LOG_DEBUG(http_log(), "\"{} {}\" {} (WebSocket refused)", request.method, request.target,
                    refused->status);
          co_await write(stream, *refused, head.version(), false);
          co_return;
        }
        LOG_DEBUG(http_log(), "\"{} {}\" WebSocket upgrade", request.method, request.target);
        upgrade.handler = ws_handler;
        upgrade.parser = std::move(parser_owner);
        co_return;
      }

      http::Response response = co_await dispatch(request);
      // Refusals and failures are worth a line; every successful request
      // would double the logging cost of the busiest endpoints.
      if (response.status >= 400)
        LOG_DEBUG(http_log(), "\"{} {} HTTP/{}.{}\" {}", request.method, request.target, head.version() / 10,
                  head.version() % 10, response.status);
      // An unread body leaves the stream mid-message: answer, then close.
      const bool keep_alive = head.keep_alive() && parser.is_done() && !stopping;
      // The answer announces the same keep_alive that the next line acts on, so the client knows
      // whether to expect a close.
      co_await write(stream, response, head.version(), keep_alive);
      if (!keep_alive) co_return;
    }
  }

  Task<void> accept_loop() {
    auto self = shared_from_this();
    // Whether the last word logged was a failure. Near the descriptor limit
    // accepts flap as the service's own files and pipes open and close, so a
    // failure is said at most once per interval, and only a said one is
    // followed by the all-clear.
    constexpr auto warning_interval = std::chrono::seconds(10);
    bool failing = false;
    std::optional<std::chrono::steady_clock::time_point> last_warning;
    while (!stopping) {
      beast::error_code ec;
      tcp::socket socket = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      // stop() closes the acceptor, which aborts the pending accept; the flag covers a connection
      // that arrived just before.
      if (ec == asio::error::operation_aborted || stopping) break;
      if (ec) {
        // Out of file descriptors, the connection stays queued and every
        // accept fails at once: pause, so the loop neither spins nor floods
        // the log until connections are closed.
        const auto now = std::chrono::steady_clock::now();
        // Say accepts fail at 0 s, work at 1 s, fail at 2 s and work at 3 s. The first failure and
        // the recovery at 1 s are logged; the failure at 2 s is within the interval, so failing
        // stays false and 3 s is silent too. A failure at 12 s is logged again.
        if (!failing && (!last_warning || now - *last_warning >= warning_interval)) {
          LOG_WARNING(http_log(), "Accept failed: {}; retrying until it works again", ec.message());
          failing = true;
          last_warning = now;
        }
        asio::steady_timer pause(io, std::chrono::milliseconds(100));
        co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        continue;
      }
      if (failing) LOG_INFO(http_log(), "Accepting connections again");
      failing = false;
      // The connection has to be accepted before it can be turned away; it is closed without an
      // HTTP answer.
      if (connections.size() >= limits.max_connections) {
        LOG_WARNING(http_log(), "Too many open connections; refusing one");
        socket.close(ec);
        continue;
      }
      asio::co_spawn(io, session(std::move(socket)), asio::detached);
    }
  }
};

HttpServer::HttpServer(asio::io_context& io, const http::Router& router, AccessPolicy policy,
                       ServerLimits limits)
    : impl_(std::make_shared<Impl>(io, router, std::move(policy), limits)) {}

// Only starts the shutdown: sessions still suspended keep Impl alive and finish when the
// io_context next runs them.
HttpServer::~HttpServer() {
  stop();
}

void HttpServer::listen(unsigned short port) {
  tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), port);
  impl_->acceptor.open(endpoint.protocol());
  // Has to be set before bind to have an effect. On Unix-like systems it lets a restarted service
  // take the port while old connections are still in TIME_WAIT.
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen(asio::socket_base::max_listen_connections);
}

// Asks the socket, so after listen(0) it gives the port the system chose. It throws while the
// acceptor is not open.
unsigned short HttpServer::port() const {
  return impl_->acceptor.local_endpoint().port();
}

// Returns once the accept loop has ended; sessions run detached and may still be finishing then.
Task<void> HttpServer::run() {
  co_await impl_->accept_loop();
}

void HttpServer::stop() {
  if (impl_->stopping) return;
  // Set before anything is closed, so that each coroutine woken by a close finds it true and does
  // not start another round.
  impl_->stopping = true;
  beast::error_code ignored;
  impl_->acceptor.close(ignored);
  // Closing cancels the pending operations, but their coroutines resume later from the io_context,
  // so no session erases its entry while this loop walks the list.
  for (auto* stream : impl_->connections) stream->socket().close(ignored);
  close_all_websockets();
}

}  // namespace vexmoor::host
