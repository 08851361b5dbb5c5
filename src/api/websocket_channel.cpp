#include "api/websocket_channel.hpp"

#include "api/job_json.hpp"
#include "api/logs.hpp"
#include "api/validation.hpp"
#include "common/errors.hpp"
#include "common/log.hpp"
#include "config/settings.hpp"

namespace vexmoor::api {
namespace {

// Absent, null and "" all come back empty, so callers need only test for emptiness; another type
// throws and ends the handling of that message.
std::string text_member(const Json& message, const char* key) {
  auto it = message.find(key);
  if (it == message.end() || it->is_null()) return {};
  if (!it->is_string()) throw std::runtime_error(std::string(key) + " must be text");
  return it->get<std::string>();
}

// The place a "move_job" asks for, by the rule of the HTTP move, so that
// both accept and clamp alike; nothing when refused.
std::optional<std::uint64_t> move_position(const Json& message) {
  const auto it = message.find("position");
  if (it == message.end()) return std::nullopt;
  const auto count = read_count(*it);
  if (std::holds_alternative<CountRefusal>(count)) return std::nullopt;
  return std::get<std::uint64_t>(count);
}

Task<void> handle_client_message(http::WebSocket& client, const Json& message, jobqueue::JobQueue& queue) {
  if (!message.is_object())
    throw std::runtime_error("message must be a JSON object, not " + std::string(message.type_name()));
  const auto type_it = message.find("type");
  const Json type = type_it == message.end() ? Json(nullptr) : *type_it;

  if (type == "transcode") {
    const std::string file_path = text_member(message, "filePath");
    const std::string playlist_id = text_member(message, "playlistId");
    if (file_path.empty() || playlist_id.empty()) {
      const Json reply = {{"type", "error"}, {"error", "Missing filePath or playlistId"}};
      co_await safe_send(client, reply);
      co_return;
    }
    std::optional<Json> settings;
    if (auto it = message.find("settings"); it != message.end() && !it->is_null()) {
      if (!it->is_object()) throw std::runtime_error("settings must be a JSON object");
      settings = *it;
    }
    std::optional<std::string> job_id;
    if (auto id = text_member(message, "jobId"); !id.empty()) job_id = id;
    const std::string created = queue.add_job(file_path, playlist_id, std::nullopt, settings, job_id);
    const Json reply = {{"type", "job_created"}, {"jobId", created}, {"status", "queued"}};
    co_await safe_send(client, reply);
  } else if (type == "cancel") {
    co_await queue.cancel_job(text_member(message, "jobId"));
  } else if (type == "move_job") {
    // Every client, this one included, learns the new order from the queue
    // message that a move sends; only a refusal is answered here.
    std::string refusal;
    if (const auto position = move_position(message); !position) {
      refusal = "position must be a whole number of at least 0";
    } else {
      const auto moved = co_await queue.move_job(text_member(message, "jobId"), *position);
      if (moved.result == jobqueue::JobQueue::MoveResult::NotFound) refusal = "Job not found";
      if (moved.result == jobqueue::JobQueue::MoveResult::NotQueued)
        refusal = "Only queued jobs can be moved";
    }
    if (!refusal.empty()) {
      const Json reply = {{"type", "error"}, {"error", refusal}};
      co_await safe_send(client, reply);
    }
  } else if (type == "get_queue") {
    const Json reply = queue_message(queue);
    co_await safe_send(client, reply);
  } else if (type == "ping") {
    const Json reply = {{"type", "pong"}};
    co_await safe_send(client, reply);
  } else if (type == "get_auth_token") {
    const auto& settings = config::get_settings();
    const Json reply = {{"type", "auth_token"},
                        {"token", settings.has_token() ? Json(*settings.auth_token) : Json(nullptr)}};
    co_await safe_send(client, reply);
  } else {
    LOG_DEBUG(websocket_log(), "Unknown WebSocket message type: {}",
              type.is_string() ? type.get<std::string>() : type.dump());
  }
}

Task<void> serve_client(std::shared_ptr<http::WebSocket> client, ClientRegistry& clients,
                        jobqueue::JobQueue& queue) {
  clients.add(client);
  LOG_INFO(websocket_log(), "WebSocket client connected. Total clients: {}", clients.size());
  // A failed first send is only logged; the loop below still runs and ends once a read yields
  // nothing.
  if (!co_await safe_send(*client, queue_message(queue)))
    LOG_ERROR(websocket_log(), "Failed to send initial queue state: {}", client->failure());

  for (;;) {
    auto text = co_await client->read();
    if (!text) {
      if (client->ending() == http::WebSocket::Ending::closed_by_peer)
        LOG_INFO(websocket_log(), "WebSocket client disconnected gracefully");
      else
        LOG_INFO(websocket_log(), "WebSocket connection closed: {}: {}",
                 client->ending() == http::WebSocket::Ending::failed ? "WebSocketError" : "ConnectionLost",
                 client->failure());
      break;
    }
    Json message;
    // Carries the error text out of the catch blocks, because co_await is not allowed inside a
    // handler and the reply has to be awaited.
    std::string failure;
    try {
      message = Json::parse(*text);
    } catch (const Json::exception& e) {
      failure = e.what();
    }
    if (!failure.empty()) {
      LOG_WARNING(websocket_log(), "Invalid JSON received: {}", failure);
      const Json reply = {{"type", "error"}, {"error", "Invalid JSON"}};
      co_await safe_send(*client, reply);
      continue;
    }
    // Set only for ServiceStopping, which derives from std::runtime_error and so must be caught
    // ahead of std::exception.
    bool stopping = false;
    try {
      co_await handle_client_message(*client, message, queue);
    } catch (const ServiceStopping& e) {
      failure = e.what();
      stopping = true;
    } catch (const std::exception& e) {
      failure = e.what();
    }
    if (!failure.empty()) {
      LOG_ERROR(websocket_log(), "Error handling WebSocket message: {}", failure);
      // Only the stopping text goes to the client; other exception texts stay in the log behind a
      // general answer.
      const Json reply = {{"type", "error"}, {"error", stopping ? failure : "Internal server error"}};
      co_await safe_send(*client, reply);
    }
  }

  // The parameter still owns a share of the socket after the registry lets go of it, so the close
  // below has a live object.
  clients.remove(client.get());
  LOG_INFO(websocket_log(), "WebSocket client removed. Total clients: {}", clients.size());
  safe_close(*client);
}

}  // namespace

void add_websocket_route(http::Router& router, ClientRegistry& clients, jobqueue::JobQueue& queue) {
  // Both lambdas here hold references, so queue and clients must outlive their use by the registry
  // and the router.
  clients.set_queue_message([&queue] { return queue_message(queue); });
  router.add_websocket("/ws", [&clients, &queue](std::shared_ptr<http::WebSocket> client) -> Task<void> {
    co_await serve_client(std::move(client), clients, queue);
  });
}

}  // namespace vexmoor::api
