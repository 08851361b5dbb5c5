#pragma once
// The WebSocket clients that receive job changes, and the sends that never
// fail towards their caller. A client that is gone or stalled is dropped;
// the others still get every message.
#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

#include "host/http.hpp"
#include "jobqueue/broadcaster.hpp"

namespace vexmoor::api {

using Json = nlohmann::ordered_json;

// Sends one message to one client; false when it could not. Never throws.
Task<bool> safe_send(http::WebSocket& client, const Json& message);
Task<bool> safe_send(http::WebSocket& client, std::shared_ptr<const std::string> text);
// Closes a client that is still open. Never throws.
void safe_close(http::WebSocket& client);

class ClientRegistry final : public jobqueue::Broadcaster {
 public:
  void add(std::shared_ptr<http::WebSocket> client);
  void remove(const http::WebSocket* client);
  std::size_t size() const { return clients_.size(); }

  // Queues one message for every registered client without waiting for any
  // of them, and removes those it finds gone. Never throws.
  Task<void> broadcast_message(const Json& message);

  // The job's change as its message (api/job_json).
  Task<void> broadcast_job(jobqueue::JobEvent event) override;
  Task<void> broadcast_queue() override;

  // Where broadcast_queue() takes the "queue" message from.
  void set_queue_message(std::function<Json()> make) { queue_message_ = std::move(make); }

 private:
  std::vector<std::shared_ptr<http::WebSocket>> clients_;
  std::function<Json()> queue_message_;
};

}  // namespace vexmoor::api
