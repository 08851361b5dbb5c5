#pragma once
// How the job queue announces job changes without knowing who listens: the
// API layer implements this and pushes each message to its clients. A
// broadcast never fails towards the queue.
#include <string>

#include <nlohmann/json.hpp>

#include "common/asio.hpp"

namespace vexmoor::jobqueue {

class Broadcaster {
 public:
  using Json = nlohmann::ordered_json;
  virtual ~Broadcaster() = default;
  // "progress": jobId, status, progress, then the members of `extra` in order.
  virtual Task<void> broadcast_progress(const std::string& job_id, const std::string& status, int progress,
                                        Json extra) = 0;
  // "complete": jobId, mediaId (text or null), then the members of `extra`.
  virtual Task<void> broadcast_complete(const std::string& job_id, Json media_id, Json extra) = 0;
  // "error": jobId, error.
  virtual Task<void> broadcast_error(const std::string& job_id, const std::string& error) = 0;
  // "queue": the whole queue again, after its order or its pause changed.
  virtual Task<void> broadcast_queue() = 0;
};

}  // namespace vexmoor::jobqueue
