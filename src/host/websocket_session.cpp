/*
 * Runs the server side of a WebSocket connection: handshake, reading, a queue of outgoing messages
 * with one writer, and the ways a connection ends. send(), post() and close() put items in
 * outgoing_; enqueue() starts write_all() unless it is running, and that coroutine writes the
 * items in order and records each result. A watchdog timer drops a client whose oldest item has
 * waited too long. Accepted sockets are listed in open_sockets() so that close_all_websockets()
 * can reach them. Nothing is locked, so calls must come from the thread that runs the connection's
 * event loop.
 */
#include "host/websocket_session.hpp"

#include <deque>
#include <list>

#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket.hpp>

#include "common/log.hpp"
#include "host/logs.hpp"

namespace vexmoor::host {
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;

namespace {

bool is_connection_loss(const beast::error_code& ec) {
  return ec == asio::error::eof || ec == asio::error::connection_reset || ec == asio::error::broken_pipe ||
         ec == asio::error::operation_aborted || ec == asio::error::not_connected ||
         ec == beast::error::timeout || ec == websocket::error::closed;
}

class BeastWebSocket;
// Weak pointers, so the list does not keep a connection alive; each socket removes its own entry
// when destroyed.
std::list<std::weak_ptr<BeastWebSocket>>& open_sockets() {
  static std::list<std::weak_ptr<BeastWebSocket>> sockets;
  return sockets;
}

class BeastWebSocket final : public http::WebSocket, public std::enable_shared_from_this<BeastWebSocket> {
 public:
  BeastWebSocket(beast::tcp_stream stream, WebSocketLimits limits)
      : ws_(std::move(stream)), limits_(limits), watchdog_(ws_.get_executor()) {}

  Task<void> accept(const beast::http::request<beast::http::buffer_body>& request) {
    beast::get_lowest_layer(ws_).expires_never();  // the websocket stream keeps its own time-outs
    ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    // A larger message fails the read with an error that is_connection_loss() does not list, so
    // the ending becomes Ending::failed.
    ws_.read_message_max(limits_.max_message_bytes);
    co_await ws_.async_accept(request, asio::use_awaitable);
    open_ = true;
    // Reached only after a successful handshake, as async_accept throws otherwise. registered_
    // then tells the destructor that slot_ is a valid iterator.
    slot_ = open_sockets().insert(open_sockets().end(), weak_from_this());
    registered_ = true;
  }

  ~BeastWebSocket() override {
    if (registered_) open_sockets().erase(slot_);
  }

  // Text and binary messages are returned alike. Only open_ is checked, so reading goes on after
  // close() until the closing handshake is done. The coroutine holds no reference to the socket:
  // the caller must keep it alive.
  Task<std::optional<std::string>> read() override {
    if (!open_) co_return std::nullopt;
    beast::flat_buffer buffer;
    beast::error_code ec;
    co_await ws_.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      end_with(ec);
      co_return std::nullopt;
    }
    co_return beast::buffers_to_string(buffer.data());
  }

  Task<bool> send(std::shared_ptr<const std::string> text) override {
    if (!open_ || closing_) co_return false;
    auto item = std::make_shared<Outgoing>(ws_.get_executor());
    item->text = std::move(text);
    // The timer serves as a signal: write_all() sets the result and cancels it, which ends the
    // wait below early. If it runs out with no result set, the deadline has passed.
    item->done.expires_after(limits_.send_deadline);
    enqueue(item);
    beast::error_code ec;
    co_await item->done.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (item->result) co_return *item->result;
    // The client has not taken the message in time: it is stalled (a frozen
    // window, a suspended machine). Drop it rather than hold up every sender.
    LOG_DEBUG(websocket_log(), "WebSocket client missed the send deadline; dropping it");
    drop("send deadline passed");
    co_return false;
  }

  bool post(std::shared_ptr<const std::string> text) override {
    if (!open_ || closing_) return false;
    // The message being written still counts, as it stays in the queue until done. send() has no
    // such limit, since its caller waits for each message.
    if (outgoing_.size() >= limits_.max_queued_messages) {
      LOG_DEBUG(websocket_log(), "WebSocket client's queue is full; dropping it");
      drop("outgoing queue full");
      return false;
    }
    auto item = std::make_shared<Outgoing>(ws_.get_executor());
    item->text = std::move(text);
    enqueue(std::move(item));
    return true;
  }

  void close() override {
    if (!open_ || closing_) return;
    // Set before the item is queued, so no message can follow the close item; those already queued
    // still go out first.
    closing_ = true;
    auto item = std::make_shared<Outgoing>(ws_.get_executor());
    item->is_close = true;
    enqueue(item);
  }

  bool is_open() const override { return open_ && !closing_; }
  Ending ending() const override { return ending_; }
  std::string failure() const override { return failure_; }

  // Ends the connection at once, without a closing handshake.
  void drop(const std::string& why) {
    // The first reason is kept. Closing the socket below makes pending reads and writes fail, and
    // their errors must not replace it.
    if (ending_ == Ending::open) {
      ending_ = Ending::connection_lost;
      failure_ = why;
    }
    open_ = false;
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws_).socket().close(ignored);
  }

 private:
  struct Outgoing {
    explicit Outgoing(const asio::any_io_executor& ex) : done(ex) {}
    std::shared_ptr<const std::string> text;
    bool is_close = false;
    std::optional<bool> result;
    asio::steady_timer done;
    std::chrono::steady_clock::time_point queued_at = std::chrono::steady_clock::now();
  };

  void enqueue(std::shared_ptr<Outgoing> item) {
    outgoing_.push_back(std::move(item));
    // With more than one item queued the timer already runs for an older one.
    if (outgoing_.size() == 1) watch_oldest();
    if (writing_) return;
    writing_ = true;
    asio::co_spawn(ws_.get_executor(), write_all(shared_from_this()), asio::detached);
  }

  // Drops the client once the oldest message still queued (the one being
  // written included) has waited for the send deadline: it stopped reading.
  void watch_oldest() {
    if (outgoing_.empty() || !open_) {
      watchdog_.cancel();
      return;
    }
    // Counted from queueing, not from the start of writing. With a 5 s deadline and messages
    // queued at 0 s and 1 s, finishing the first at 4 s sets the timer to 6 s. Close items are
    // timed too, so a peer that never answers the handshake is dropped.
    watchdog_.expires_at(outgoing_.front()->queued_at + limits_.send_deadline);
    watchdog_.async_wait([weak = weak_from_this(),
                          oldest = std::weak_ptr<Outgoing>(outgoing_.front())](const beast::error_code& ec) {
      const auto self = weak.lock();
      // A handler that was already due when the timer was set anew still runs without an error;
      // comparing the item keeps it from dropping the client for a message that has since gone
      // out.
      if (ec || !self || self->outgoing_.empty() || self->outgoing_.front() != oldest.lock()) return;
      LOG_DEBUG(websocket_log(), "WebSocket client missed the send deadline; dropping it");
      self->drop("send deadline passed");
    });
  }

  // The one writer of this connection: whole frames, one after another. An
  // item stays at the front of the queue while it is written.
  Task<void> write_all(std::shared_ptr<BeastWebSocket> keep_alive) {
    (void)keep_alive;  // holds the connection until the queue is empty
    while (!outgoing_.empty()) {
      auto item = outgoing_.front();
      beast::error_code ec;
      // After a drop the loop goes on through the queue without writing, so that each waiting
      // send() gets its false.
      if (!open_) {
        ec = asio::error::not_connected;
      } else if (item->is_close) {
        co_await ws_.async_close(websocket::close_code::normal,
                                 asio::redirect_error(asio::use_awaitable, ec));
        if (!ec) {
          open_ = false;
          if (ending_ == Ending::open) ending_ = Ending::closed_by_peer;
        }
      } else {
        ws_.text(true);
        co_await ws_.async_write(asio::buffer(*item->text), asio::redirect_error(asio::use_awaitable, ec));
      }
      if (ec) end_with(ec);
      // The result must be set before the cancel, because send() takes a missing result for a
      // missed deadline.
      item->result = !ec;
      item->done.cancel();
      outgoing_.pop_front();
      watch_oldest();
    }
    // There is no suspension between the last empty check and this line, so an item queued later
    // finds writing_ false and starts a new writer.
    writing_ = false;
  }

  void end_with(const beast::error_code& ec) {
    if (ending_ == Ending::open) {
      // Tested first because is_connection_loss() also accepts this error.
      if (ec == websocket::error::closed)
        ending_ = Ending::closed_by_peer;
      else if (is_connection_loss(ec))
        ending_ = Ending::connection_lost;
      else
        ending_ = Ending::failed;
      failure_ = ec.message();
    }
    open_ = false;
  }

  websocket::stream<beast::tcp_stream> ws_;
  WebSocketLimits limits_;
  // Declared after ws_, whose executor it is constructed with.
  asio::steady_timer watchdog_;
  std::deque<std::shared_ptr<Outgoing>> outgoing_;
  bool writing_ = false;
  bool open_ = false;
  bool closing_ = false;
  Ending ending_ = Ending::open;
  std::string failure_;
  bool registered_ = false;
  std::list<std::weak_ptr<BeastWebSocket>>::iterator slot_;
};

}  // namespace

Task<std::shared_ptr<http::WebSocket>> accept_websocket(
    beast::tcp_stream stream, const beast::http::request<beast::http::buffer_body>& request,
    WebSocketLimits limits) {
  // Must be owned by a shared_ptr before accept() runs, as that registers weak_from_this().
  auto socket = std::make_shared<BeastWebSocket>(std::move(stream), limits);
  co_await socket->accept(request);
  co_return socket;
}

void close_all_websockets() {
  auto sockets = open_sockets();  // drop() may end a connection's life
  for (auto& weak : sockets)
    if (auto socket = weak.lock()) socket->drop("service shutting down");
}

}  // namespace vexmoor::host
