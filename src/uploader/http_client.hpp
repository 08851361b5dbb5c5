#pragma once
// The upload client's HTTP client, on libcurl. A pool is one helper thread
// that owns a curl multi handle: requests submitted from coroutines on the
// event loop run there side by side, share the pool's connections, and their
// outcomes are posted back to the awaiting coroutine's executor. Nothing the
// loop owns is touched off the loop, and the loop never waits for the network
// or for a file read.
//
// Every request verifies TLS servers (against the file that SSL_CERT_FILE
// names, read at each request, else libcurl's default bundle), takes proxies
// from the usual environment variables, speaks HTTP/1.1, sends a body with
// Content-Length (never in chunks) and without waiting for "100 Continue",
// and follows no redirects. A request ends with HttpRequestError once less
// than 1 KiB a second has moved either way for its stall limit (waiting for
// the answer included), and its connection has TCP keep-alive on, so a peer
// that goes silent, trickles or goes away cannot hold a request for ever.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/asio.hpp"
#include "common/errors.hpp"
#include "common/stop_token.hpp"

namespace vexmoor::uploader {

namespace detail {
class PoolCore;
}

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// The stall limit that requests get unless they set their own: 60 s. Tests
// lower it (whole seconds, at least 1) to provoke stalls quickly; requests
// made before a change keep the limit they had. Any thread.
void set_stall_limit(std::chrono::seconds limit);
std::chrono::seconds stall_limit();

// A request body read from `length` bytes of a file at `offset` while it is
// sent, a small piece at a time, off the loop. The file is opened when the
// request starts; one that is missing or shorter than offset + length fails
// the request with FileNotFoundFailure or RuntimeFailure, not a request error.
struct FileBody {
  std::filesystem::path path;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  // Sent as given, in order; libcurl adds Host, Accept and Content-Length
  // only (no Content-Type unless given here).
  HttpHeaders headers;
  // No body (monostate), bytes in memory, or a file range. A body of either
  // kind, even an empty one, goes with its Content-Length.
  std::variant<std::monostate, std::string, FileBody> body;
  // Limit on the whole request (connecting, sending, reading the answer);
  // none when absent.
  std::optional<std::chrono::milliseconds> timeout;
  std::chrono::milliseconds connect_timeout{30000};
  // Once connected, less than 1 KiB a second sent and received for this long
  // ends the request ("No data moved for N s: the peer stalled"), so a peer
  // that goes silent or trickles cannot hold it. libcurl averages the rate
  // over its last few seconds, so the end comes up to about 5 s later.
  // Whole seconds, at least 1.
  std::chrono::seconds stall_limit = uploader::stall_limit();
  // An answer body larger than this fails the request.
  std::size_t max_response_bytes = 16 * 1024 * 1024;
  // Stopping it withdraws the request; the awaiter gets HttpCancelled.
  StopToken stop;
  // Computes the MD5 of the body while it is sent (HttpResponse::sent_md5),
  // from the same reads: the file is not read twice.
  bool digest_body = false;
  // Told on the awaiting coroutine's executor how many more body bytes
  // libcurl has taken to send (a body sent again counts again): at most
  // about ten times a second, and once more before the answer is handed
  // over. Not called once the awaiting coroutine has gone.
  std::function<void(std::uint64_t bytes)> on_sent;
};

struct HttpResponse {
  int status = 0;
  HttpHeaders headers;  // names as the server sent them, in order
  std::string body;
  // With digest_body: the MD5 (32 lower-case hex digits) of the body bytes
  // as sent, when they went out in one pass (a resend from the start counts
  // afresh; a resume from the middle leaves it unknown).
  std::optional<std::string> sent_md5;

  // The first header named `name`, compared without regard to case.
  std::optional<std::string> header(std::string_view name) const;
};

// The request did not get an answer: no connection, TLS verification failed,
// connection lost, broken answer, time-out, stall. Carries libcurl's message
// (for a stall, "No data moved for N s: the peer stalled"). Worth trying
// again.
struct HttpRequestError : RuntimeFailure {
  using RuntimeFailure::RuntimeFailure;
};

// The request was withdrawn before it ended: its stop token was stopped, its
// pool was cancelled or destroyed. Not a failure of the request itself.
struct HttpCancelled : std::runtime_error {
  HttpCancelled() : std::runtime_error("The request was cancelled") {}
};

// A set of requests that share connections (and one helper thread). Loop
// thread only; requests may be awaited from coroutines of any io_context.
// The pool and the loops of its requests may end in either order.
class HttpPool {
 public:
  HttpPool();
  // Withdraws the requests in flight (their awaiters get HttpCancelled once
  // their loop runs again) and ends the helper thread.
  ~HttpPool();
  HttpPool(const HttpPool&) = delete;
  HttpPool& operator=(const HttpPool&) = delete;

  // Sends one request and gives its answer, whatever its status. Throws
  // HttpRequestError when no answer came, HttpCancelled when withdrawn, and
  // the file failure of a FileBody that cannot be read. When the awaiting
  // coroutine is destroyed first (its loop torn down), the request is
  // withdrawn.
  Task<HttpResponse> request(HttpRequest request);

  // Withdraws every request in flight; later requests run normally.
  void cancel_all();

 private:
  std::shared_ptr<detail::PoolCore> core_;
};

// One request in a pool of its own, closed once the answer is read.
Task<HttpResponse> request_once(HttpRequest request);

// `url` without its query string (and fragment), for log lines: presigned
// URLs carry their credentials in the query.
std::string redact_url(std::string_view url);

}  // namespace vexmoor::uploader
