/*
 * Runs a small HTTP/1.1 server on the loopback address that records requests and answers as a rule
 * tells it, including late, slow, broken-off or missing answers. One thread runs the event loop:
 * an accepting coroutine starts a serving coroutine for each connection, which records the head,
 * picks the reply, reads the body and then sends. The test's thread reads the same records under
 * one mutex and can wait on a condition variable for requests or hang-ups. On destruction the
 * loop's thread is joined before the coroutines are destroyed, while the records they use still
 * exist.
 */
#include "support/fake_storage_server.hpp"

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include "common/asio.hpp"

namespace vexmoor::testing {
namespace {

using boost::asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr std::size_t HEAD_LIMIT = 64 * 1024;
constexpr std::size_t READ_CHUNK = 64 * 1024;

std::string lower(std::string_view text) {
  std::string out(text);
  // The parameter is unsigned char because tolower is undefined for most negative values.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Expects the head without its closing blank line. PUT /a/b?x=1 HTTP/1.1 gives target /a/b?x=1 and
// path /a/b. Header names are lowered for lookup, values keep their case, and repeated headers
// stay in order.
StoredRequest parse_head(std::string_view head) {
  StoredRequest request;
  std::size_t line_end = head.find("\r\n");
  const std::string_view request_line = head.substr(0, line_end);
  const auto first_space = request_line.find(' ');
  const auto second_space = request_line.find(' ', first_space + 1);
  request.method = std::string(request_line.substr(0, first_space));
  request.target = std::string(request_line.substr(first_space + 1, second_space - first_space - 1));
  request.path = request.target.substr(0, request.target.find('?'));
  while (line_end != std::string_view::npos) {
    const std::size_t start = line_end + 2;
    line_end = head.find("\r\n", start);
    const std::string_view line =
        head.substr(start, line_end == std::string_view::npos ? head.npos : line_end - start);
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    request.headers.emplace_back(lower(trim(line.substr(0, colon))),
                                 std::string(trim(line.substr(colon + 1))));
  }
  return request;
}

std::string reason_phrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 204:
      return "No Content";
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

std::string reply_text(const FakeReply& reply) {
  std::string text = fmt::format("HTTP/1.1 {} {}\r\n", reply.status, reason_phrase(reply.status));
  for (const auto& [name, value] : reply.headers) text += fmt::format("{}: {}\r\n", name, value);
  // Replies of 204 or below 200 carry neither body nor Content-Length, and a body set on them is
  // dropped.
  const bool has_body = reply.status != 204 && reply.status >= 200;
  if (has_body) text += fmt::format("Content-Length: {}\r\n", reply.body.size());
  text += "\r\n";
  if (has_body) text += reply.body;
  return text;
}

}  // namespace

// Gives the first match; the caller must pass the name in lower case, as parse_head stores it.
std::optional<std::string> StoredRequest::header(std::string_view lower_name) const {
  for (const auto& [name, value] : headers) {
    if (name == lower_name) return value;
  }
  return std::nullopt;
}

FakeReply default_reply(const StoredRequest& head) {
  FakeReply reply;
  reply.headers = {{"ETag", "\"etag-" + head.path + "\""}};
  return reply;
}

struct FakeStorageServer::Impl {
  explicit Impl(ReplyRule reply_rule) : rule(std::move(reply_rule)) {}

  // Records a request head; gives its index and the reply to make.
  std::pair<std::size_t, FakeReply> arrived(StoredRequest head) {
    std::unique_lock lock(mutex);
    const int nth = ++per_path[head.path];
    requests.push_back(std::move(head));
    const std::size_t index = requests.size() - 1;
    max_in_flight = std::max(max_in_flight, ++in_flight);
    // Copied while locked so that the rule can run without the mutex and may itself call the
    // server's accessors, which take it. The copy has an empty body, since only the head has been
    // recorded.
    const StoredRequest snapshot = requests[index];
    lock.unlock();
    changed.notify_all();
    FakeReply reply = rule ? rule(snapshot, nth) : default_reply(snapshot);
    return {index, std::move(reply)};
  }

  // Takes an index, not a reference, because requests may grow and move its elements between two
  // calls.
  void body_bytes(std::size_t index, std::string_view bytes) {
    std::lock_guard lock(mutex);
    requests[index].body.append(bytes);
  }

  int answers_sent() const {
    std::lock_guard lock(mutex);
    return answers;
  }

  // Must run once for each arrived call, on every way out of serve, or in_flight stays too high.
  // The lock ends before the notify so that a woken waiter can take it at once.
  void settled(bool hung_up) {
    {
      std::lock_guard lock(mutex);
      --in_flight;
      if (hung_up) ++hangups;
    }
    changed.notify_all();
  }

  Task<void> serve(tcp::socket socket, int connection) {
    std::string pending;  // bytes read but not used yet
    std::vector<char> chunk(READ_CHUNK);
    boost::system::error_code ec;
    for (;;) {
      std::size_t head_end;
      while ((head_end = pending.find("\r\n\r\n")) == std::string::npos) {
        if (pending.size() > HEAD_LIMIT) co_return;
        const std::size_t n = co_await socket.async_read_some(asio::buffer(chunk),
                                                              asio::redirect_error(asio::use_awaitable, ec));
        // A client that closes between requests isn't counted as a hang-up, since no request is
        // open.
        if (ec) co_return;
        pending.append(chunk.data(), n);
      }
      StoredRequest head = parse_head(std::string_view(pending).substr(0, head_end));
      pending.erase(0, head_end + 4);
      head.connection = connection;
      head.arrived = Clock::now();
      const std::size_t length = std::stoull(head.header("content-length").value_or("0"));
      const bool close_after = lower(head.header("connection").value_or("")) == "close";
      auto [index, reply] = arrived(std::move(head));

      // With CUT_MID_BODY and a length of 1001, 500 bytes are taken before the connection is
      // closed.
      const std::size_t wanted = reply.kind == FakeReply::Kind::CUT_MID_BODY ? length / 2 : length;
      std::size_t received = std::min(wanted, pending.size());
      body_bytes(index, std::string_view(pending).substr(0, received));
      pending.erase(0, received);
      while (received < wanted) {
        const std::size_t n = co_await socket.async_read_some(asio::buffer(chunk),
                                                              asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
          settled(true);
          co_return;
        }
        // Bytes beyond this body belong to the next request: with 10 still wanted and 14 read, 10
        // are recorded and 4 go back to pending.
        const std::size_t used = std::min(n, wanted - received);
        body_bytes(index, std::string_view(chunk.data(), used));
        pending.append(chunk.data() + used, n - used);
        received += used;
      }

      if (reply.kind == FakeReply::Kind::CUT_MID_BODY) {
        socket.close(ec);
        settled(false);
        co_return;
      }
      if (reply.kind == FakeReply::Kind::STALL) {
        // The client sends nothing more, so this read ends when it hangs up.
        co_await socket.async_read_some(asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
        settled(true);
        co_return;
      }
      asio::steady_timer timer(socket.get_executor());
      if (reply.delay.count() > 0) {
        timer.expires_after(reply.delay);
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      }
      // Polls with a timer because waiting on the condition variable would block the one thread
      // that runs all connections. The count covers the whole server, so another connection's
      // answers can release this one.
      while (answers_sent() < reply.after_answers) {
        timer.expires_after(std::chrono::milliseconds(10));
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      }
      const std::string text = reply_text(reply);
      if (reply.kind == FakeReply::Kind::STALL_MID_ANSWER) {
        // The head goes out with the full Content-Length, but half the body is held back: of 11
        // bytes 6 are sent and 5 are not, so the client keeps waiting.
        const std::size_t sent = text.size() - reply.body.size() / 2;
        co_await asio::async_write(socket, asio::buffer(text.data(), sent),
                                   asio::redirect_error(asio::use_awaitable, ec));
        if (!ec)
          co_await socket.async_read_some(asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
        settled(true);
        co_return;
      }
      if (reply.trickle.count() > 0) {
        // One byte per write with a pause after each, so 100 bytes at 20 ms take about 2 s.
        for (std::size_t i = 0; i < text.size() && !ec; ++i) {
          co_await asio::async_write(socket, asio::buffer(text.data() + i, 1),
                                     asio::redirect_error(asio::use_awaitable, ec));
          timer.expires_after(reply.trickle);
          if (!ec) co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        }
      } else {
        co_await asio::async_write(socket, asio::buffer(text), asio::redirect_error(asio::use_awaitable, ec));
      }
      // Only replies written in full count, so cut and stalled ones never release a reply that
      // waits for after_answers.
      if (!ec) {
        std::lock_guard lock(mutex);
        ++answers;
      }
      settled(static_cast<bool>(ec));
      if (ec || close_after) co_return;
    }
  }

  Task<void> accept(tcp::acceptor acceptor) {
    for (;;) {
      boost::system::error_code ec;
      tcp::socket socket = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      int connection = 0;
      {
        std::lock_guard lock(mutex);
        connection = ++connections;
      }
      asio::co_spawn(acceptor.get_executor(), serve(std::move(socket), connection), asio::detached);
    }
  }

  ReplyRule rule;
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::vector<StoredRequest> requests;
  std::map<std::string, int> per_path;
  int in_flight = 0;
  int max_in_flight = 0;
  int connections = 0;
  int hangups = 0;
  int answers = 0;
  // Held by pointer so that the destructor can end it ahead of the other members.
  std::unique_ptr<asio::io_context> io = std::make_unique<asio::io_context>();
  std::thread thread;
};

FakeStorageServer::FakeStorageServer(ReplyRule rule) : impl_(std::make_unique<Impl>(std::move(rule))) {
  // Port 0 lets the system choose a free one. The acceptor listens before the constructor returns,
  // so clients can connect at once, and the port is read before the acceptor is moved away.
  tcp::acceptor acceptor(*impl_->io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  port_ = acceptor.local_endpoint().port();
  asio::co_spawn(*impl_->io, impl_->accept(std::move(acceptor)), asio::detached);
  impl_->thread = std::thread([io = impl_->io.get()] { io->run(); });
}

FakeStorageServer::~FakeStorageServer() {
  // The order matters: stop makes run return, join waits for the thread to leave the loop, and
  // only then may the context be destroyed.
  impl_->io->stop();
  impl_->thread.join();
  impl_->io.reset();  // ends the connections' coroutines while the records still exist
}

std::string FakeStorageServer::url(std::string_view target) const {
  return fmt::format("http://127.0.0.1:{}{}", port_, target);
}

// Returns a copy, so the caller can go on reading while the server adds requests.
std::vector<StoredRequest> FakeStorageServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

std::vector<StoredRequest> FakeStorageServer::requests_to(std::string_view path) const {
  std::lock_guard lock(impl_->mutex);
  std::vector<StoredRequest> found;
  for (const auto& request : impl_->requests) {
    if (request.path == path) found.push_back(request);
  }
  return found;
}

int FakeStorageServer::max_in_flight() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->max_in_flight;
}

int FakeStorageServer::connections() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->connections;
}

int FakeStorageServer::hangups() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->hangups;
}

// A request counts once its head is recorded, so its body may still be incomplete when this
// returns true. A timeout with too few requests gives false.
bool FakeStorageServer::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, timeout, [&] { return impl_->requests.size() >= count; });
}

bool FakeStorageServer::wait_for_hangups(int count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, timeout, [&] { return impl_->hangups >= count; });
}

}  // namespace vexmoor::testing
