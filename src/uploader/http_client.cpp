// HttpPool: a helper thread per pool drives a curl multi handle. The loop
// hands it prepared transfers and withdrawals through a locked command list
// and wakes it with curl_multi_wakeup; the thread posts each outcome to the
// awaiting coroutine's executor, where the coroutine picks it up through a
// timer it waits on. The thread holds only a weak reference to that timer's
// owner, so an outcome that arrives after its coroutine has gone is dropped,
// and it posts through a gate that the loop's io_context closes when it shuts
// down, so nothing is posted into a loop being torn down (Asio does not allow
// that), whichever of pool and loop goes first.
#include "uploader/http_client.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>

#include <curl/curl.h>
#include <fmt/format.h>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "common/log.hpp"
#include "platform/files.hpp"
#include "platform/system.hpp"
#include "uploader/logs.hpp"
#include "uploader/md5.hpp"

namespace vexmoor::uploader {
namespace {

bool iequals(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() &&
         (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

void ensure_curl_initialised() {
  // libcurl's global set-up must run once before any handle exists.
  static const CURLcode result = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (result != CURLE_OK) {
    throw HttpRequestError(fmt::format("Cannot initialise libcurl: {}", curl_easy_strerror(result)));
  }
}

using Outcome = std::variant<HttpResponse, std::exception_ptr>;

std::atomic<long> default_stall_seconds{60};

// Idle time before the first keep-alive probe, and between probes: a peer
// that vanished without closing (a dropped link, a sleeping laptop) is noticed
// even while we wait for its answer.
constexpr long KEEPALIVE_IDLE_SECONDS = 30;
constexpr long STALL_BYTES_PER_SECOND = 1024;
constexpr long KEEPALIVE_INTERVAL_SECONDS = 15;

// libcurl ends both an overrun CURLOPT_TIMEOUT and a transfer below the low
// speed limit with CURLE_OPERATION_TIMEDOUT; only its message tells them apart.
bool stalled(CURLcode result, const char* error_text) {
  return result == CURLE_OPERATION_TIMEDOUT && std::string_view(error_text).starts_with("Operation too slow");
}

// Whether the helper threads may still post to one io_context.
struct GateState {
  std::mutex mutex;
  bool open = true;
};

// Registered with each io_context that awaits requests. Services are shut
// down newest first, so this one closes its gate before the timers and the
// handler queue that it is registered after give up their handlers.
class DeliveryGate : public asio::execution_context::service {
 public:
  using key_type = DeliveryGate;
  explicit DeliveryGate(asio::execution_context& context) : asio::execution_context::service(context) {}
  std::shared_ptr<GateState> state() const { return state_; }

 private:
  void shutdown() override {
    std::lock_guard lock(state_->mutex);
    state_->open = false;
  }
  const std::shared_ptr<GateState> state_ = std::make_shared<GateState>();
};

// Loop side of one request: the awaiting coroutine waits on `timer` until
// `outcome` is filled. Touched on its executor only.
struct Waiter {
  explicit Waiter(const asio::any_io_executor& executor)
      : timer(executor, asio::steady_timer::time_point::max()) {}
  asio::steady_timer timer;
  std::optional<Outcome> outcome;
};

// Carries an outcome from the helper thread to the awaiting coroutine.
struct Delivery {
  std::shared_ptr<GateState> gate;
  asio::any_io_executor executor;
  std::weak_ptr<Waiter> waiter;

  void operator()(Outcome outcome) const {
    std::lock_guard lock(gate->mutex);
    if (!gate->open) return;
    auto hand_over = [target = waiter, result = std::move(outcome)]() mutable {
      if (auto live = target.lock()) {
        live->outcome = std::move(result);
        live->timer.cancel();
      }
    };
    asio::post(executor, std::move(hand_over));
  }
};

using SentCallback = std::function<void(std::uint64_t)>;

// Carries counts of body bytes sent from the helper thread to the loop,
// gathered so that a fast upload does not flood the loop with posts.
struct SentReport {
  static constexpr std::chrono::milliseconds INTERVAL{100};

  std::shared_ptr<GateState> gate;
  asio::any_io_executor executor;
  std::weak_ptr<SentCallback> callback;  // owned by the awaiting coroutine
  bool active = false;
  std::uint64_t unreported = 0;
  std::chrono::steady_clock::time_point last_post{};

  void add(std::uint64_t bytes) {
    if (!active) return;
    unreported += bytes;
    if (std::chrono::steady_clock::now() - last_post >= INTERVAL) flush();
  }

  void flush() {
    if (!active || unreported == 0) return;
    last_post = std::chrono::steady_clock::now();
    const std::uint64_t count = std::exchange(unreported, 0);
    std::lock_guard lock(gate->mutex);
    if (!gate->open) return;
    auto tell = [target = callback, count] {
      if (auto live = target.lock()) (*live)(count);
    };
    asio::post(executor, std::move(tell));
  }
};

}  // namespace

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (iequals(key, name)) return value;
  }
  return std::nullopt;
}

void set_stall_limit(std::chrono::seconds limit) {
  default_stall_seconds = std::max<long>(1, static_cast<long>(limit.count()));
}

std::chrono::seconds stall_limit() {
  return std::chrono::seconds(default_stall_seconds.load());
}

std::string redact_url(std::string_view url) {
  return std::string(url.substr(0, url.find_first_of("?#")));
}

namespace detail {

// One request: built on the loop, then owned by the helper thread until it
// ends. The curl callbacks below run on the helper thread.
struct Transfer {
  Transfer() = default;
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  ~Transfer() {
    if (easy) curl_easy_cleanup(easy);
    if (header_list) curl_slist_free_all(header_list);
  }

  // Opens a file body; false (with body_failure set) when it cannot be sent.
  bool open_body() {
    if (!file_body) return true;
    const auto& path = file_body->path;
    std::error_code error;
    file = platform::File::open(path, platform::File::Access::Read, error);
    if (error) {
      if (platform::is_missing(error)) {
        body_failure =
            std::make_exception_ptr(FileNotFoundFailure(fmt::format("File not found: {}", path.string())));
      } else {
        body_failure = std::make_exception_ptr(
            RuntimeFailure(fmt::format("Cannot read {}: {}", path.string(), platform::describe(error))));
      }
      return false;
    }
    const std::uint64_t size = file.size(error);
    if (error) {
      body_failure = std::make_exception_ptr(
          RuntimeFailure(fmt::format("Cannot read {}: {}", path.string(), platform::describe(error))));
      return false;
    }
    if (size < file_body->offset + body_length) {
      body_failure = std::make_exception_ptr(
          RuntimeFailure(fmt::format("{} holds {} bytes, fewer than the {} bytes from offset {} to be sent",
                                     path.string(), size, body_length, file_body->offset)));
      return false;
    }
    return true;
  }

  static size_t read_body(char* buffer, size_t size, size_t count, void* user) {
    auto& self = *static_cast<Transfer*>(user);
    const std::uint64_t wanted = std::min<std::uint64_t>(size * count, self.body_length - self.body_position);
    if (wanted == 0) return 0;
    if (!self.file_body) {
      std::memcpy(buffer, self.memory_body.data() + self.body_position, wanted);
      self.digest(buffer, wanted);
      self.body_position += wanted;
      self.sent_report.add(wanted);
      return wanted;
    }
    std::error_code error;
    const std::size_t got = self.file.read_at(self.file_body->offset + self.body_position, buffer,
                                              static_cast<std::size_t>(wanted), error);
    const auto& path = self.file_body->path;
    if (error) {
      self.body_failure = std::make_exception_ptr(
          RuntimeFailure(fmt::format("Cannot read {}: {}", path.string(), platform::describe(error))));
      return CURL_READFUNC_ABORT;
    }
    if (got == 0) {
      self.body_failure = std::make_exception_ptr(
          RuntimeFailure(fmt::format("{} ended before its {} bytes from offset {} were sent", path.string(),
                                     self.body_length, self.file_body->offset)));
      return CURL_READFUNC_ABORT;
    }
    self.digest(buffer, got);
    self.body_position += static_cast<std::uint64_t>(got);
    self.sent_report.add(static_cast<std::uint64_t>(got));
    return static_cast<size_t>(got);
  }

  // Feeds the bytes about to be sent from body_position into the digest,
  // which follows the body only while it is sent in order.
  void digest(const char* bytes, std::uint64_t count) {
    if (!digest_whole) return;
    if (body_position != digested) {
      digest_whole = false;
      return;
    }
    body_digest.update(bytes, static_cast<std::size_t>(count));
    digested += count;
  }

  // libcurl rewinds the body when it sends the request again on a fresh
  // connection (a reused one that turned out to be closed).
  static int seek_body(void* user, curl_off_t offset, int origin) {
    auto& self = *static_cast<Transfer*>(user);
    if (origin != SEEK_SET || offset < 0 || static_cast<std::uint64_t>(offset) > self.body_length) {
      return CURL_SEEKFUNC_CANTSEEK;
    }
    self.body_position = static_cast<std::uint64_t>(offset);
    if (self.body_position == 0 && self.digest_wanted) {
      // Sent again from the start: the digest starts again too.
      self.body_digest.reset();
      self.digested = 0;
      self.digest_whole = true;
    }
    return CURL_SEEKFUNC_OK;
  }

  static size_t write_body(char* data, size_t size, size_t count, void* user) {
    auto& self = *static_cast<Transfer*>(user);
    const size_t n = size * count;
    if (self.response.body.size() + n > self.max_response_bytes) {
      self.response_too_large = true;
      return 0;  // makes libcurl end the transfer with a write error
    }
    self.response.body.append(data, n);
    return n;
  }

  static size_t write_header(char* data, size_t size, size_t count, void* user) {
    auto& self = *static_cast<Transfer*>(user);
    const size_t n = size * count;
    const std::string_view line(data, n);
    if (line.starts_with("HTTP/")) {
      // A new answer begins (after an interim one such as 100 Continue).
      self.response.headers.clear();
    } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
      self.response.headers.emplace_back(std::string(trim_blanks(line.substr(0, colon))),
                                         std::string(trim_blanks(line.substr(colon + 1))));
    }
    return n;
  }

  std::uint64_t id = 0;
  std::string method;
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  std::string memory_body;
  std::optional<FileBody> file_body;
  platform::File file;
  std::uint64_t body_length = 0;
  std::uint64_t body_position = 0;
  std::exception_ptr body_failure;
  bool digest_wanted = false;
  bool digest_whole = false;  // every byte so far went through body_digest, in order
  Md5 body_digest;
  std::uint64_t digested = 0;
  std::size_t max_response_bytes = 0;
  long stall_seconds = 0;
  bool response_too_large = false;
  HttpResponse response;
  char error_text[CURL_ERROR_SIZE] = {};
  SentReport sent_report;
  Delivery deliver;
};

class PoolCore {
 public:
  PoolCore() {
    ensure_curl_initialised();
    multi_ = curl_multi_init();
    if (!multi_) throw HttpRequestError("Cannot create a connection pool");
    thread_ = std::thread([this] { run(); });
  }

  ~PoolCore() { shutdown(); }

  std::uint64_t next_id() { return ++last_id_; }

  void submit(std::unique_ptr<Transfer> transfer) {
    push(Command{Command::ADD, transfer->id, std::move(transfer)});
  }
  void cancel(std::uint64_t id) { push(Command{Command::CANCEL, id, nullptr}); }
  void cancel_all() { push(Command{Command::CANCEL_ALL, 0, nullptr}); }

  // Withdraws everything and ends the helper thread. Idempotent.
  void shutdown() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      if (multi_alive_) curl_multi_wakeup(multi_);
    }
    if (thread_.joinable()) thread_.join();
  }

 private:
  struct Command {
    enum Kind { ADD, CANCEL, CANCEL_ALL } kind;
    std::uint64_t id;
    std::unique_ptr<Transfer> transfer;
  };

  void push(Command command) {
    std::lock_guard lock(mutex_);
    if (stopping_) {
      if (command.transfer) command.transfer->deliver(std::make_exception_ptr(HttpCancelled()));
      return;
    }
    commands_.push_back(std::move(command));
    if (multi_alive_) curl_multi_wakeup(multi_);
  }

  void run() {
    // A write to a socket the peer has closed must fail with EPIPE rather
    // than end the process.
    platform::ignore_broken_pipes_on_this_thread();

    for (;;) {
      std::vector<Command> batch;
      bool stop = false;
      {
        std::lock_guard lock(mutex_);
        batch.swap(commands_);
        stop = stopping_;
      }
      for (auto& command : batch) {
        if (stop) {
          if (command.transfer) command.transfer->deliver(std::make_exception_ptr(HttpCancelled()));
          continue;
        }
        switch (command.kind) {
          case Command::ADD:
            start(std::move(command.transfer));
            break;
          case Command::CANCEL:
            withdraw(command.id);
            break;
          case Command::CANCEL_ALL:
            withdraw_all();
            break;
        }
      }
      if (stop) break;

      int running = 0;
      curl_multi_perform(multi_, &running);
      int queued = 0;
      while (CURLMsg* message = curl_multi_info_read(multi_, &queued)) {
        if (message->msg == CURLMSG_DONE) finish(message->easy_handle, message->data.result);
      }
      curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
    }

    withdraw_all();
    {
      std::lock_guard lock(mutex_);
      multi_alive_ = false;
    }
    curl_multi_cleanup(multi_);
    multi_ = nullptr;
  }

  void start(std::unique_ptr<Transfer> transfer) {
    if (!transfer->open_body()) {
      transfer->deliver(transfer->body_failure);
      return;
    }
    const CURLMcode added = curl_multi_add_handle(multi_, transfer->easy);
    if (added != CURLM_OK) {
      transfer->deliver(std::make_exception_ptr(HttpRequestError(curl_multi_strerror(added))));
      return;
    }
    active_.emplace(transfer->id, std::move(transfer));
  }

  std::unique_ptr<Transfer> take(std::uint64_t id) {
    const auto found = active_.find(id);
    if (found == active_.end()) return nullptr;
    auto transfer = std::move(found->second);
    active_.erase(found);
    curl_multi_remove_handle(multi_, transfer->easy);
    // Posted before the outcome, so the loop learns every byte first.
    transfer->sent_report.flush();
    return transfer;
  }

  void withdraw(std::uint64_t id) {
    if (auto transfer = take(id)) transfer->deliver(std::make_exception_ptr(HttpCancelled()));
  }

  void withdraw_all() {
    std::vector<std::uint64_t> ids;
    for (const auto& entry : active_) ids.push_back(entry.first);
    for (const auto id : ids) withdraw(id);
  }

  void finish(CURL* easy, CURLcode result) {
    Transfer* raw = nullptr;
    curl_easy_getinfo(easy, CURLINFO_PRIVATE, &raw);
    auto transfer = take(raw->id);
    if (!transfer) return;
    if (transfer->body_failure) {
      transfer->deliver(transfer->body_failure);
    } else if (transfer->response_too_large) {
      transfer->deliver(std::make_exception_ptr(
          HttpRequestError(fmt::format("The answer is larger than {} bytes", transfer->max_response_bytes))));
    } else if (stalled(result, transfer->error_text)) {
      transfer->deliver(std::make_exception_ptr(HttpRequestError(
          fmt::format("No data moved for {} s: the peer stalled", transfer->stall_seconds))));
    } else if (result != CURLE_OK) {
      const std::string message = transfer->error_text[0] ? transfer->error_text : curl_easy_strerror(result);
      transfer->deliver(std::make_exception_ptr(HttpRequestError(message)));
    } else {
      long status = 0;
      curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
      transfer->response.status = static_cast<int>(status);
      if (transfer->digest_whole && transfer->digested == transfer->body_length) {
        transfer->response.sent_md5 = transfer->body_digest.finish_hex();
      }
      transfer->deliver(std::move(transfer->response));
    }
  }

  std::mutex mutex_;
  std::vector<Command> commands_;  // guarded by mutex_
  bool stopping_ = false;          // guarded by mutex_
  bool multi_alive_ = true;        // guarded by mutex_
  CURLM* multi_ = nullptr;
  std::atomic<std::uint64_t> last_id_{0};
  std::unordered_map<std::uint64_t, std::unique_ptr<Transfer>> active_;  // helper thread only
  std::thread thread_;
};

}  // namespace detail

namespace {

using detail::PoolCore;
using detail::Transfer;

template <class Value>
void set_option(CURL* easy, CURLoption option, Value value) {
  const CURLcode result = curl_easy_setopt(easy, option, value);
  if (result != CURLE_OK) {
    throw HttpRequestError(fmt::format("Cannot set up the request: {}", curl_easy_strerror(result)));
  }
}

// Where libcurl may go and how: HTTP(S) 1.1, the trust store, the
// deadlines, keep-alive, and the transfer's own buffers and callbacks.
void set_connection_options(CURL* easy, const HttpRequest& request, Transfer& transfer) {
  set_option(easy, CURLOPT_PRIVATE, static_cast<void*>(&transfer));
  set_option(easy, CURLOPT_URL, request.url.c_str());
  set_option(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  set_option(easy, CURLOPT_NOSIGNAL, 1L);
  // A request withdrawn while its host name is being resolved leaves the
  // resolver thread behind instead of waiting for it: withdrawals and pool
  // shut-down must not wait for DNS.
  set_option(easy, CURLOPT_QUICK_EXIT, 1L);
  set_option(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  set_option(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  set_option(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  // The trust store is whatever SSL_CERT_FILE names now: start-up points it
  // at the bundle shipped with the application.
  if (const auto bundle = platform::env("SSL_CERT_FILE"); bundle && !bundle->empty()) {
    set_option(easy, CURLOPT_CAINFO, bundle->c_str());
    // A curl without certificate folders (Schannel on Windows) refuses the
    // option even to clear it; there is nothing to clear then.
    if (const CURLcode cleared = curl_easy_setopt(easy, CURLOPT_CAPATH, static_cast<const char*>(nullptr));
        cleared != CURLE_OK && cleared != CURLE_NOT_BUILT_IN && cleared != CURLE_UNKNOWN_OPTION) {
      throw HttpRequestError(fmt::format("Cannot set up the request: {}", curl_easy_strerror(cleared)));
    }
  }
  set_option(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout.count()));
  if (request.timeout) set_option(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout->count()));
  // Below 1 KiB a second for the limit counts as stalled: a peer trickling a
  // byte now and then must not hold a request for ever.
  set_option(easy, CURLOPT_LOW_SPEED_LIMIT, STALL_BYTES_PER_SECOND);
  set_option(easy, CURLOPT_LOW_SPEED_TIME, transfer.stall_seconds);
  set_option(easy, CURLOPT_TCP_KEEPALIVE, 1L);
  set_option(easy, CURLOPT_TCP_KEEPIDLE, KEEPALIVE_IDLE_SECONDS);
  set_option(easy, CURLOPT_TCP_KEEPINTVL, KEEPALIVE_INTERVAL_SECONDS);
  set_option(easy, CURLOPT_ERRORBUFFER, transfer.error_text);
  set_option(easy, CURLOPT_WRITEFUNCTION, &Transfer::write_body);
  set_option(easy, CURLOPT_WRITEDATA, static_cast<void*>(&transfer));
  set_option(easy, CURLOPT_HEADERFUNCTION, &Transfer::write_header);
  set_option(easy, CURLOPT_HEADERDATA, static_cast<void*>(&transfer));
}

void set_headers(CURL* easy, const HttpRequest& request, Transfer& transfer) {
  const auto add = [&transfer](const std::string& line) {
    curl_slist* grown = curl_slist_append(transfer.header_list, line.c_str());
    if (!grown) throw HttpRequestError("Cannot set up the request headers");
    transfer.header_list = grown;
  };
  bool expect_given = false;
  for (const auto& [name, value] : request.headers) {
    expect_given = expect_given || iequals(name, "Expect");
    // "Name;" is libcurl's way of sending a header with an empty value.
    add(value.empty() ? name + ";" : name + ": " + value);
  }
  // An empty Expect stops libcurl from asking for "100 Continue" and
  // waiting for it before large bodies.
  if (!expect_given) add("Expect:");
  set_option(easy, CURLOPT_HTTPHEADER, transfer.header_list);
}

// The method, and the body the transfer takes over from `request`.
void set_body(CURL* easy, HttpRequest& request, Transfer& transfer) {
  if (std::holds_alternative<std::monostate>(request.body)) {
    if (request.method == "GET") {
      set_option(easy, CURLOPT_HTTPGET, 1L);
    } else if (request.method == "HEAD") {
      set_option(easy, CURLOPT_NOBODY, 1L);
    } else {
      set_option(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    return;
  }
  if (auto* bytes = std::get_if<std::string>(&request.body)) {
    transfer.memory_body = std::move(*bytes);
    transfer.body_length = transfer.memory_body.size();
  } else {
    transfer.file_body = std::get<FileBody>(std::move(request.body));
    transfer.body_length = transfer.file_body->length;
  }
  transfer.digest_wanted = request.digest_body;
  transfer.digest_whole = request.digest_body;
  // An upload of known size: libcurl sends Content-Length, never chunks,
  // and adds no Content-Type of its own (as it would for a POST).
  set_option(easy, CURLOPT_UPLOAD, 1L);
  set_option(easy, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(transfer.body_length));
  set_option(easy, CURLOPT_READFUNCTION, &Transfer::read_body);
  set_option(easy, CURLOPT_READDATA, static_cast<void*>(&transfer));
  set_option(easy, CURLOPT_SEEKFUNCTION, &Transfer::seek_body);
  set_option(easy, CURLOPT_SEEKDATA, static_cast<void*>(&transfer));
  if (request.method != "PUT") set_option(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
}

// Prepares the curl handle of `request` (on the loop: nothing here waits).
std::unique_ptr<Transfer> prepare(HttpRequest& request, std::uint64_t id, Delivery deliver,
                                  const std::shared_ptr<SentCallback>& on_sent) {
  auto transfer = std::make_unique<Transfer>();
  if (on_sent) {
    transfer->sent_report.gate = deliver.gate;
    transfer->sent_report.executor = deliver.executor;
    transfer->sent_report.callback = on_sent;
    transfer->sent_report.active = true;
  }
  transfer->id = id;
  transfer->method = request.method;
  transfer->max_response_bytes = request.max_response_bytes;
  transfer->stall_seconds = std::max<long>(1, static_cast<long>(request.stall_limit.count()));
  transfer->deliver = std::move(deliver);
  transfer->easy = curl_easy_init();
  if (!transfer->easy) throw HttpRequestError("Cannot create a request handle");
  set_connection_options(transfer->easy, request, *transfer);
  set_headers(transfer->easy, request, *transfer);
  set_body(transfer->easy, request, *transfer);
  return transfer;
}

// Withdraws a submitted request: on stop, and when the awaiting coroutine
// goes away before the outcome came. May run on any thread.
struct Withdraw {
  std::shared_ptr<PoolCore> core;
  std::uint64_t id;
  void operator()() const { core->cancel(id); }
};

class WithdrawUnlessDone {
 public:
  explicit WithdrawUnlessDone(Withdraw withdraw) : withdraw_(std::move(withdraw)) {}
  ~WithdrawUnlessDone() {
    if (armed_) withdraw_();
  }
  WithdrawUnlessDone(const WithdrawUnlessDone&) = delete;
  WithdrawUnlessDone& operator=(const WithdrawUnlessDone&) = delete;
  void disarm() { armed_ = false; }

 private:
  Withdraw withdraw_;
  bool armed_ = true;
};

}  // namespace

HttpPool::HttpPool() : core_(std::make_shared<PoolCore>()) {}

HttpPool::~HttpPool() {
  core_->shutdown();
}

void HttpPool::cancel_all() {
  core_->cancel_all();
}

Task<HttpResponse> HttpPool::request(HttpRequest request) {
  if (request.stop.stop_requested()) throw HttpCancelled();
  const std::shared_ptr<PoolCore> core = core_;
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  const auto waiter = std::make_shared<Waiter>(executor);
  // After the waiter's timer, so that the gate closes before timers shut down.
  const auto gate = asio::use_service<DeliveryGate>(asio::query(executor, asio::execution::context)).state();
  const std::string method = request.method;
  const std::string shown_url = redact_url(request.url);

  const auto on_sent = request.on_sent ? std::make_shared<SentCallback>(std::move(request.on_sent)) : nullptr;
  const std::uint64_t id = core->next_id();
  core->submit(prepare(request, id, Delivery{gate, executor, waiter}, on_sent));
  WithdrawUnlessDone withdraw_on_exit(Withdraw{core, id});
  std::optional<StopCallback<Withdraw>> withdraw_on_stop;
  if (request.stop.stop_possible()) withdraw_on_stop.emplace(request.stop, Withdraw{core, id});

  while (!waiter->outcome) {
    boost::system::error_code ignored;
    co_await waiter->timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }
  withdraw_on_exit.disarm();
  withdraw_on_stop.reset();

  Outcome outcome = std::move(*waiter->outcome);
  if (auto* failure = std::get_if<std::exception_ptr>(&outcome)) {
    try {
      std::rethrow_exception(*failure);
    } catch (const HttpRequestError& e) {
      LOG_DEBUG(http_client_log(), "{} {} failed: {}", method, shown_url, e.what());
      throw;
    }
  }
  HttpResponse response = std::get<HttpResponse>(std::move(outcome));
  LOG_DEBUG(http_client_log(), "{} {} -> {}", method, shown_url, response.status);
  co_return response;
}

Task<HttpResponse> request_once(HttpRequest request) {
  HttpPool pool;
  auto exchange = pool.request(std::move(request));
  co_return co_await std::move(exchange);
}

}  // namespace vexmoor::uploader
