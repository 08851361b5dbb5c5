#pragma once
// A stand-in for S3-compatible object storage on 127.0.0.1: a plain HTTP/1.1
// server on a thread of its own that records every request (head when it
// arrives, body as it comes in) and answers as a rule decides, so tests can
// inject per-part faults: a status for the first k requests, no or quoted
// ETags, a JSON body, a delay or a wait for other answers, a connection cut
// in the middle of the body, an answer that never comes or stops halfway, or
// one sent a byte at a time.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vexmoor::testing {

struct StoredRequest {
  std::string method;
  std::string target;                                        // as sent, query included
  std::string path;                                          // target without its query
  std::vector<std::pair<std::string, std::string>> headers;  // lower-case names, in order
  std::string body;                                          // the bytes received so far
  int connection = 0;                                        // which accepted connection carried it, from 1
  std::chrono::steady_clock::time_point arrived;             // when its head was read

  // The first header named `lower_name`.
  std::optional<std::string> header(std::string_view lower_name) const;
};

struct FakeReply {
  enum class Kind {
    ANSWER,            // read the body, wait `delay`, answer
    CUT_MID_BODY,      // read half the body, then close the connection
    STALL,             // read the body, never answer; ends when the client hangs up
    STALL_MID_ANSWER,  // read the body, send the head and half the answer body, then nothing more
  };
  Kind kind = Kind::ANSWER;
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  std::chrono::milliseconds delay{0};
  // ANSWER: when set, the answer goes out a byte at a time, this far apart.
  std::chrono::milliseconds trickle{0};
  // Answer only once this many answers have gone out to other requests.
  int after_answers = 0;
};

// Chooses the reply from a request's head; `nth` counts the requests to the
// same path from 1. Runs on the server's thread.
using ReplyRule = std::function<FakeReply(const StoredRequest& head, int nth)>;

// The default reply: 200 with `ETag: "etag-<path>"`.
FakeReply default_reply(const StoredRequest& head);

class FakeStorageServer {
 public:
  explicit FakeStorageServer(ReplyRule rule = {});
  ~FakeStorageServer();
  FakeStorageServer(const FakeStorageServer&) = delete;
  FakeStorageServer& operator=(const FakeStorageServer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>" followed by `target`.
  std::string url(std::string_view target) const;

  // Every request whose head has arrived, in order of arrival.
  std::vector<StoredRequest> requests() const;
  // The requests to one path, in order of arrival.
  std::vector<StoredRequest> requests_to(std::string_view path) const;
  // The largest number of requests that were between head and answer at once.
  int max_in_flight() const;
  // Connections accepted so far.
  int connections() const;
  // Connections the client closed while the server still owed an answer.
  int hangups() const;

  // Waits until `count` request heads have arrived; false after `timeout`.
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const;
  // Waits until `count` hang-ups have been seen; false after `timeout`.
  bool wait_for_hangups(int count, std::chrono::milliseconds timeout) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
};

}  // namespace vexmoor::testing
