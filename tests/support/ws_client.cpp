/*
 * Runs a WebSocket connection on one background thread and hands its messages to the test through
 * a queue. The constructor connects and shakes hands on the caller's thread, arms the first read,
 * then starts the thread. Each completed read queues its message under the mutex, wakes the
 * waiters and arms the next read. Sending, dropping and destruction are posted to that thread, so
 * after start-up the socket is used from there alone.
 */
#include "support/ws_client.hpp"

#include <future>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

namespace vexmoor::testing {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;

struct WsClient::Impl {
  asio::io_context io;
  websocket::stream<tcp::socket> ws{io};
  beast::flat_buffer buffer;
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::string> messages;
  bool closed = false;
  int close_code = -1;
  bool reading = true;
  std::thread thread;

  void read_next() {
    ws.async_read(buffer, [this](beast::error_code ec, std::size_t) {
      std::lock_guard lock(mutex);
      if (ec) {
        closed = true;
        // Other errors leave close_code at -1, which wait_closed() reports as an end without a
        // close frame.
        if (ec == websocket::error::closed) close_code = ws.reason().code;
        changed.notify_all();
        return;
      }
      messages.push_back(beast::buffers_to_string(buffer.data()));
      buffer.consume(buffer.size());
      changed.notify_all();
      // The mutex is still held here; that is fine because async_read never runs its handler
      // inside the call itself.
      if (reading) read_next();
    });
  }
};

WsClient::WsClient(int port, const Headers& headers) : impl_(std::make_unique<Impl>()) {
  impl_->ws.next_layer().connect(
      tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
  impl_->ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
    for (const auto& [name, value] : headers) req.set(name, value);
  }));
  impl_->ws.read_message_max(64 * 1024 * 1024);
  impl_->ws.handshake("127.0.0.1:" + std::to_string(port), "/ws");
  impl_->read_next();
  impl_->thread = std::thread([this] {
    // Keeps run() going when no read is pending, after stop_reading() or a close; otherwise a
    // later send() would wait forever.
    auto guard = asio::make_work_guard(impl_->io);
    impl_->io.run();
  });
}

WsClient::~WsClient() {
  asio::post(impl_->io, [this] {
    beast::error_code ec;
    impl_->ws.next_layer().close(ec);
    impl_->io.stop();
  });
  impl_->thread.join();
}

void WsClient::send(const std::string& text) {
  std::promise<void> done;
  // The lambda borrows `text` and `done` from this frame, so the wait below must outlast it.
  asio::post(impl_->io, [&] {
    beast::error_code ec;
    impl_->ws.text(true);
    impl_->ws.write(asio::buffer(text), ec);  // small messages: fine on the reader's thread
    done.set_value();
  });
  done.get_future().wait();
}

std::optional<std::string> WsClient::receive_text(std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->mutex);
  impl_->changed.wait_for(lock, timeout, [&] { return !impl_->messages.empty() || impl_->closed; });
  // Messages queued before a close are still handed out; nothing is returned only once the queue
  // is empty.
  if (impl_->messages.empty()) return std::nullopt;
  std::string text = std::move(impl_->messages.front());
  impl_->messages.pop_front();
  return text;
}

std::optional<nlohmann::ordered_json> WsClient::receive(std::chrono::milliseconds timeout) {
  auto text = receive_text(timeout);
  if (!text) return std::nullopt;
  return nlohmann::ordered_json::parse(*text);
}

std::optional<int> WsClient::wait_closed(std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->mutex);
  if (!impl_->changed.wait_for(lock, timeout, [&] { return impl_->closed; })) return std::nullopt;
  return impl_->close_code;
}

void WsClient::stop_reading() {
  std::lock_guard lock(impl_->mutex);
  // A read already under way still delivers its message; after that none is armed, so a later
  // close by the server goes unnoticed too.
  impl_->reading = false;
}

void WsClient::drop() {
  std::promise<void> done;
  asio::post(impl_->io, [&] {
    beast::error_code ec;
    impl_->ws.next_layer().shutdown(tcp::socket::shutdown_both, ec);
    impl_->ws.next_layer().close(ec);
    done.set_value();
  });
  done.get_future().wait();
}

}  // namespace vexmoor::testing
