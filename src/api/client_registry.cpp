#include "api/client_registry.hpp"

#include <algorithm>

#include "api/job_json.hpp"
#include "api/logs.hpp"
#include "common/log.hpp"

namespace vexmoor::api {
namespace {

// The kind of failure that ended a client, for log lines.
const char* ending_name(http::WebSocket::Ending ending) {
  switch (ending) {
    case http::WebSocket::Ending::closed_by_peer:
      return "ConnectionClosed";
    case http::WebSocket::Ending::connection_lost:
      return "ConnectionLost";
    case http::WebSocket::Ending::failed:
      return "WebSocketError";
    case http::WebSocket::Ending::open:
      break;
  }
  return "NotConnected";
}

bool closed_failure(const http::WebSocket& client) {
  return client.ending() != http::WebSocket::Ending::failed;
}

// Texts from outside (a file name on disk, a peer's answer) may hold bytes
// that are not UTF-8; they go out as U+FFFD rather than failing the message,
// so one job can never cut clients off or stop a broadcast.
std::shared_ptr<const std::string> encoded(const Json& message) {
  return std::make_shared<const std::string>(message.dump(-1, ' ', false, Json::error_handler_t::replace));
}

}  // namespace

Task<bool> safe_send(http::WebSocket& client, std::shared_ptr<const std::string> text) {
  if (!client.is_open()) co_return false;
  if (co_await client.send(std::move(text))) co_return true;
  if (closed_failure(client))
    LOG_DEBUG(websocket_log(), "Cannot send to disconnected client: {}", ending_name(client.ending()));
  else
    LOG_WARNING(websocket_log(), "Failed to send WebSocket message: {}: {}", ending_name(client.ending()),
                client.failure());
  co_return false;
}

Task<bool> safe_send(http::WebSocket& client, const Json& message) {
  co_return co_await safe_send(client, encoded(message));
}

void safe_close(http::WebSocket& client) {
  client.close();
}

void ClientRegistry::add(std::shared_ptr<http::WebSocket> client) {
  clients_.push_back(std::move(client));
}

void ClientRegistry::remove(const http::WebSocket* client) {
  std::erase_if(clients_, [&](const auto& c) { return c.get() == client; });
}

Task<void> ClientRegistry::broadcast_message(const Json& message) {
  if (clients_.empty()) co_return;
  const auto text = encoded(message);
  // Each client has its own bounded queue: the message is handed to every
  // queue and the broadcast returns at once, so no client, however slow,
  // holds up the worker or another client. A client that stops reading is
  // dropped by its connection (queue full, or a message waiting too long).
  std::vector<const http::WebSocket*> gone;
  for (const auto& client : clients_) {
    if (client->post(text)) continue;
    if (closed_failure(*client))
      LOG_DEBUG(websocket_log(), "Client disconnected during broadcast: {}", ending_name(client->ending()));
    else
      LOG_WARNING(websocket_log(), "Failed to broadcast to client: {}: {}", ending_name(client->ending()),
                  client->failure());
    gone.push_back(client.get());
  }
  if (gone.empty()) co_return;
  for (const auto* client : gone) remove(client);
  LOG_DEBUG(websocket_log(), "Removed {} disconnected client(s)", gone.size());
}

Task<void> ClientRegistry::broadcast_job(jobqueue::JobEvent event) {
  if (clients_.empty()) co_return;
  const Json message = job_change_message(event);
  co_await broadcast_message(message);
}

Task<void> ClientRegistry::broadcast_queue() {
  // Listing a long queue costs more than the move that asked for it.
  if (!queue_message_ || clients_.empty()) co_return;
  const Json message = queue_message_();
  co_await broadcast_message(message);
}

}  // namespace vexmoor::api
