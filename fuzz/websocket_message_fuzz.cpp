// The /ws channel's handling of client messages, through a stand-in
// connection: each input line is one text message, then the client closes.
// Every message sent back must be a JSON object with a text "type", the first
// one the queue, and the client must be deregistered once it has gone.
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/client_registry.hpp"
#include "api/websocket_channel.hpp"
#include "fuzz_support.hpp"
#include "jobqueue/job_queue.hpp"
#include "jobqueue/job_store.hpp"

namespace {

using namespace vexmoor;

// A scripted client with no network behind it. Its coroutines never wait: each read() takes the
// next message at once, and every text the channel passes to send() or post() while the socket is
// open is kept in order.
class RecordingSocket final : public http::WebSocket {
 public:
  explicit RecordingSocket(std::deque<std::string> incoming) : incoming_(std::move(incoming)) {}

  Task<std::optional<std::string>> read() override {
    if (incoming_.empty()) {
      // An empty script is how the client hangs up. The ending is set before nullopt is returned,
      // so by the time the channel sees the end of input, is_open() is already false and later
      // sends are refused rather than recorded.
      ending_ = Ending::closed_by_peer;
      co_return std::nullopt;
    }
    std::string next = std::move(incoming_.front());
    incoming_.pop_front();
    co_return next;
  }
  Task<bool> send(std::shared_ptr<const std::string> text) override {
    if (!is_open()) co_return false;
    sent.push_back(*text);
    co_return true;
  }
  bool post(std::shared_ptr<const std::string> text) override {
    if (!is_open()) return false;
    sent.push_back(*text);
    return true;
  }
  void close() override {
    // The first ending stands; closing again changes nothing.
    if (ending_ == Ending::open) ending_ = Ending::closed_by_peer;
  }
  bool is_open() const override { return ending_ == Ending::open; }
  Ending ending() const override { return ending_; }
  std::string failure() const override { return {}; }

  std::vector<std::string> sent;

 private:
  std::deque<std::string> incoming_;
  Ending ending_ = Ending::open;
};

// One server side shared by all inputs. io and clients are declared ahead of queue, which is
// constructed from both, so they would also be destroyed after it.
struct Channel {
  asio::io_context io{1};
  api::ClientRegistry clients;
  std::unique_ptr<jobqueue::JobQueue> queue;
  http::Router router;
  const http::WebSocketHandler* handler = nullptr;

  Channel() {
    fuzz::prepare_process();
    // Built in the constructor body rather than in an initializer, so that prepare_process() has
    // run before the database path is asked for.
    queue = std::make_unique<jobqueue::JobQueue>(io, jobqueue::get_database_path(), clients);
    api::add_websocket_route(router, clients, *queue);
    handler = router.websocket("/ws");
    if (handler == nullptr) fuzz::fail("no /ws route");
  }
};

void check_reply(const std::string& text) {
  // With exceptions off, malformed text yields a discarded value, which the next check reports
  // together with the text itself.
  const auto reply = http::Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (reply.is_discarded()) fuzz::fail("a reply is not JSON: " + text);
  if (!reply.is_object()) fuzz::fail("a reply is not a JSON object: " + text);
  const auto type = reply.find("type");
  if (type == reply.end() || !type->is_string()) fuzz::fail("a reply has no text type: " + text);
}

// The by-value socket keeps the connection alive in the coroutine frame. The flag is set only if
// the handler returns normally: a handler that throws or stays suspended leaves it false.
Task<void> serve(Channel& channel, std::shared_ptr<RecordingSocket> socket, bool& finished) {
  co_await (*channel.handler)(std::move(socket));
  finished = true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Channel* channel = new Channel();  // lives for the whole process
  std::deque<std::string> messages;
  std::string_view input = fuzz::as_text(data, size);
  while (!input.empty()) {
    const std::size_t end = input.find('\n');
    messages.emplace_back(input.substr(0, end));
    // Empty lines count as messages, but a final newline adds none: "a\n\nb" gives "a", "" and
    // "b", while "a\n" gives just "a". Without a newline, the rest of the input is the last
    // message.
    input.remove_prefix(end == std::string_view::npos ? input.size() : end + 1);
  }

  auto socket = std::make_shared<RecordingSocket>(std::move(messages));
  bool finished = false;
  // Detached, so an exception from the handler is dropped here and shows up only as finished still
  // being false.
  asio::co_spawn(channel->io, serve(*channel, socket, finished), asio::detached);
  // The previous input's run left the context stopped when its work ran out; without restart() the
  // next run_for() would return at once and do nothing.
  channel->io.restart();
  // Returns as soon as no work is left; five seconds is only the upper limit for a channel that
  // hangs.
  channel->io.run_for(std::chrono::seconds(5));
  if (!finished) fuzz::fail("the channel never finished with a closed client");
  if (channel->clients.size() != 0) fuzz::fail("a gone client is still registered");
  if (socket->sent.empty()) fuzz::fail("no queue sent on connect");
  for (const auto& text : socket->sent) check_reply(text);
  if (http::Json::parse(socket->sent.front())["type"] != "queue")
    fuzz::fail("first message is not the queue");
  return 0;
}
