// The libcurl client: what goes on the wire, answers, connection reuse,
// request errors, the stall limit, file bodies, withdrawal and tear-down with
// a request in flight, TLS verification against SSL_CERT_FILE, and URL
// redaction.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "common/errors.hpp"
#include "common/stop_token.hpp"
#include "platform/child_process.hpp"
#include "support/fake_storage_server.hpp"
#include "uploader/http_client.hpp"
#include "uploader/uploader_test_support.hpp"

namespace vexmoor::uploader::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vexmoor::testing::FakeReply;
using vexmoor::testing::FakeStorageServer;
using vexmoor::testing::StoredRequest;

HttpResponse send(HttpRequest request) {
  return run_on_loop([&] { return request_once(std::move(request)); });
}

HttpRequest make_request(std::string method, std::string url) {
  // The stall limit is copied from the process-wide value at this construction, so a test that
  // lowers it must do so before making the request.
  HttpRequest request;
  request.method = std::move(method);
  request.url = std::move(url);
  return request;
}

// Leaves the request unanswered, which keeps it in flight for as long as a test needs to withdraw
// it.
FakeReply stall(const StoredRequest&, int) {
  FakeReply reply;
  reply.kind = FakeReply::Kind::STALL;
  return reply;
}

// A port on 127.0.0.1 that nothing listens on.
int closed_port() {
  asio::io_context io;
  // Port 0 lets the system pick a free port. The acceptor closes on return, after the number has
  // been read, so a connection to it is then refused.
  boost::asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  return acceptor.local_endpoint().port();
}

class HttpClientTest : public UploaderTest {};

struct WireCase {
  const char* name;
  const char* method;
  std::optional<std::string> memory_body;  // no body when neither this nor file_range
  bool file_range = false;
  HttpHeaders headers;
  std::optional<std::string> content_type;  // expected on the wire
};

TEST_F(HttpClientTest, SendsBodiesWithContentLengthAndNothingUnasked) {
  // 2 MiB is past the size above which libcurl would otherwise ask for
  // "100 Continue".
  const std::string file_bytes = random_bytes(3 * 1024 * 1024);
  const fs::path file = make_file("body.bin", file_bytes);
  // The range neither starts at the file's first byte nor ends at its last, so a client that
  // ignores the offset or reads on to the end sends the wrong bytes.
  const std::uint64_t range_offset = 7;
  const std::uint64_t range_length = 2 * 1024 * 1024;
  const WireCase cases[] = {
      {"PUT bytes", "PUT", std::string("hello"), false, {}, std::nullopt},
      {"POST JSON",
       "POST",
       std::string(R"({"a":1})"),
       false,
       {{"Authorization", "Bearer t0k"}, {"Content-Type", "application/json"}},
       "application/json"},
      {"PATCH", "PATCH", std::string("x"), false, {{"Content-Type", "application/json"}}, "application/json"},
      {"POST empty", "POST", std::string(), false, {}, std::nullopt},
      {"PUT file range", "PUT", std::nullopt, true, {{"Content-Type", "video/mp4"}}, "video/mp4"},
      {"GET", "GET", std::nullopt, false, {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server for each case, so that exactly one request is on record below.
    FakeStorageServer server;
    HttpRequest request = make_request(c.method, server.url("/bucket/key?X-Amz-Signature=s"));
    request.headers = c.headers;
    std::string expected_body;
    if (c.memory_body) {
      request.body = *c.memory_body;
      expected_body = *c.memory_body;
    } else if (c.file_range) {
      request.body = FileBody{file, range_offset, range_length};
      expected_body = file_bytes.substr(range_offset, range_length);
    }
    const HttpResponse response = send(std::move(request));
    EXPECT_EQ(response.status, 200);

    const auto seen = server.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, c.method);
    EXPECT_EQ(seen[0].target, "/bucket/key?X-Amz-Signature=s");
    // EXPECT_EQ would print both bodies on a mismatch, up to 2 MiB of random bytes.
    EXPECT_TRUE(seen[0].body == expected_body);
    // The optional is tested, not the text in it: the empty POST has a body and must say
    // "Content-Length: 0", while GET must not send the header at all.
    const bool has_body = c.memory_body || c.file_range;
    EXPECT_EQ(seen[0].header("content-length"),
              has_body ? std::optional(std::to_string(expected_body.size())) : std::nullopt);
    // An empty optional demands that the header is absent. libcurl adds a form content type to a
    // POST by itself, which the "POST empty" case would show.
    EXPECT_EQ(seen[0].header("content-type"), c.content_type);
    EXPECT_EQ(seen[0].header("expect"), std::nullopt);
    // A body of known length must not go out chunked; HTTP/1.1 does not allow a Content-Length
    // beside that coding.
    EXPECT_EQ(seen[0].header("transfer-encoding"), std::nullopt);
    for (const auto& [name, value] : c.headers) {
      std::string lower_name;
      // The server's record is looked up by lower-case names. The cast matters because tolower()
      // is undefined for negative char values.
      for (const char ch : name)
        lower_name += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      EXPECT_EQ(seen[0].header(lower_name), value);
    }
  }
}

TEST_F(HttpClientTest, TellsTheLoopOfEveryBodyByteSentBeforeTheAnswer) {
  const std::string bytes = random_bytes(3 * 1024 * 1024 + 5);
  const fs::path file = make_file("body.bin", bytes);
  FakeStorageServer server;
  struct Case {
    const char* name;
    bool from_file;
    std::uint64_t length;
  };
  // The file holds 3 MiB + 5 bytes and is read from offset 5, so the range is exactly 3 MiB and
  // runs to the end of the file.
  const Case cases[] = {{"file range", true, bytes.size() - 5}, {"bytes", false, 70000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpRequest request = make_request("PUT", server.url("/k"));
    if (c.from_file) {
      request.body = FileBody{file, 5, c.length};
    } else {
      request.body = bytes.substr(0, c.length);
    }
    std::uint64_t told = 0;
    int calls = 0;
    bool off_loop = false;
    const auto loop_thread = std::this_thread::get_id();
    // The callback changes plain variables without a lock, which holds only if it runs on the
    // loop's thread; off_loop stays true once a single call came from elsewhere.
    request.on_sent = [&](std::uint64_t count) {
      told += count;
      ++calls;
      off_loop = off_loop || std::this_thread::get_id() != loop_thread;
    };
    std::optional<std::uint64_t> told_at_answer;
    run_on_loop([&]() -> Task<void> {
      auto exchange = request_once(std::move(request));
      const HttpResponse response = co_await std::move(exchange);
      EXPECT_EQ(response.status, 200);
      // Taken as soon as the answer is in the caller's hands. A report that came later would still
      // raise `told` but not this copy, and the comparison below would fail.
      told_at_answer = told;
    });
    EXPECT_EQ(told_at_answer, c.length);
    // How many reports there are depends on how the body is split on its way out, so only their
    // sum is fixed.
    EXPECT_GE(calls, 1);
    EXPECT_FALSE(off_loop);
  }
}

TEST_F(HttpClientTest, GivesAnyStatusWithHeadersAndBody) {
  FakeStorageServer server([](const StoredRequest&, int) {
    FakeReply reply;
    reply.status = 404;
    reply.body = "no such bucket";
    reply.headers = {{"X-Request-Id", "r-17"}, {"ETag", "\"abc\""}};
    return reply;
  });
  const HttpResponse response = send(make_request("GET", server.url("/missing")));
  // An error status is an ordinary answer and does not throw; HttpRequestError is for exchanges
  // that bring no usable answer.
  EXPECT_EQ(response.status, 404);
  EXPECT_EQ(response.body, "no such bucket");
  EXPECT_EQ(response.header("x-request-id"), "r-17");
  EXPECT_EQ(response.header("X-REQUEST-ID"), "r-17");
  // The quotes belong to the ETag's value and are kept.
  EXPECT_EQ(response.header("etag"), "\"abc\"");
  EXPECT_EQ(response.header("x-absent"), std::nullopt);
}

TEST_F(HttpClientTest, RequestsOfOnePoolShareAConnection) {
  FakeStorageServer server;
  run_on_loop([&]() -> Task<void> {
    HttpPool pool;
    for (int i = 0; i < 3; ++i) {
      // One after the other on purpose: a connection can be taken up again only when the exchange
      // before it has ended.
      auto exchange = pool.request(make_request("PUT", server.url("/part")));
      const HttpResponse response = co_await std::move(exchange);
      EXPECT_EQ(response.status, 200);
    }
  });
  EXPECT_EQ(server.connections(), 1);
  // A pool per request means a connection per request.
  send(make_request("GET", server.url("/a")));
  send(make_request("GET", server.url("/b")));
  // The server counts from its start: one connection for the three pooled requests and one for
  // each of the two send() calls.
  EXPECT_EQ(server.connections(), 3);
}

struct ErrorCase {
  const char* name;
  FakeReply::Kind kind;
  std::size_t max_response_bytes;
  std::optional<std::chrono::milliseconds> timeout;
  // An empty string is found in every text, so the cut connection only has to give some message;
  // the wording differs with the point at which it broke.
  const char* message_part;
};

TEST_F(HttpClientTest, RequestsWithoutAnAnswerFailWithRequestErrors) {
  const ErrorCase cases[] = {
      {"connection cut mid-body", FakeReply::Kind::CUT_MID_BODY, 1 << 20, std::nullopt, ""},
      {"time-out", FakeReply::Kind::STALL, 1 << 20, 300ms, "timed out"},
      {"answer too large", FakeReply::Kind::ANSWER, 10, std::nullopt, "larger than 10 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeStorageServer server([&](const StoredRequest&, int) {
      FakeReply reply;
      reply.kind = c.kind;
      reply.body = std::string(100, 'x');
      return reply;
    });
    HttpRequest request = make_request("PUT", server.url("/part"));
    request.body = random_bytes(1 << 20);
    // In the last case the 100-byte answer exceeds the 10 bytes allowed, and the request fails
    // instead of returning a shortened body.
    request.max_response_bytes = c.max_response_bytes;
    request.timeout = c.timeout;
    try {
      send(std::move(request));
      ADD_FAILURE() << "no request error";
    } catch (const HttpRequestError& e) {
      EXPECT_NE(std::string(e.what()), "");
      EXPECT_NE(std::string(e.what()).find(c.message_part), std::string::npos) << e.what();
    }
  }

  try {
    send(make_request("GET", "http://127.0.0.1:" + std::to_string(closed_port()) + "/"));
    ADD_FAILURE() << "no request error";
  } catch (const HttpRequestError& e) {
    // Without its first letter the word matches both "Connect" and "connect" in libcurl's
    // messages.
    EXPECT_NE(std::string(e.what()).find("onnect"), std::string::npos) << e.what();
  }
}

TEST_F(HttpClientTest, UnreadableFileBodiesFailWithoutARequest) {
  FakeStorageServer server;
  const fs::path small = make_file("small.bin", "0123456789");

  HttpRequest missing = make_request("PUT", server.url("/a"));
  missing.body = FileBody{dir() / "absent.bin", 0, 4};
  EXPECT_THROW(send(std::move(missing)), FileNotFoundFailure);

  HttpRequest too_short = make_request("PUT", server.url("/b"));
  // Offset 6 plus 5 bytes reaches 11 in a file of 10, so the range is one byte too long.
  too_short.body = FileBody{small, 6, 5};
  try {
    send(std::move(too_short));
    ADD_FAILURE() << "no failure";
  } catch (const HttpRequestError& e) {
    // This handler stands ahead of the one for RuntimeFailure, so that a request error cannot pass
    // for the failure wanted here: a bad local file must be told apart from trouble on the
    // network.
    ADD_FAILURE() << "a short file is not a request error: " << e.what();
  } catch (const RuntimeFailure& e) {
    EXPECT_NE(std::string(e.what()).find("small.bin"), std::string::npos) << e.what();
  }
  // Both files are found wanting before anything reaches the server, so no half-sent upload is
  // left there.
  EXPECT_TRUE(server.requests().empty());
}

// Runs one stalled request on `io`; `result` ends up holding its outcome.
struct PendingRequest {
  // Empty while the request is still waiting, which is what the tests poll for.
  std::optional<std::string> outcome;  // "ok", "cancelled", or the failure's text
  // Set just before the outcome becomes "ok", and left empty after a failure or a withdrawal.
  std::optional<HttpResponse> response;
};

// Turns each ending into text, because the callers spawn this with asio::detached, which drops
// exceptions unseen. `pending` is shared so that the test can read it whether or not the coroutine
// still exists. `pool` is touched only to start the request and may be destroyed while the answer
// is awaited.
Task<void> await_request(HttpPool& pool, HttpRequest request, std::shared_ptr<PendingRequest> pending) {
  try {
    auto exchange = pool.request(std::move(request));
    pending->response = co_await std::move(exchange);
    pending->outcome = "ok";
  } catch (const HttpCancelled&) {
    pending->outcome = "cancelled";
  } catch (const std::exception& e) {
    pending->outcome = e.what();
  }
}

TEST_F(HttpClientTest, StoppingTheTokenWithdrawsARequestInFlight) {
  FakeStorageServer server(stall);
  asio::io_context io;
  HttpPool pool;
  StopSource stop;
  HttpRequest request = make_request("PUT", server.url("/part"));
  request.body = std::string("abc");
  request.stop = stop.get_token();
  const auto pending = std::make_shared<PendingRequest>();
  asio::co_spawn(io, await_request(pool, std::move(request), pending), asio::detached);
  // The stop has to meet a request that the server already holds; stopping sooner would only test
  // the case of a token stopped beforehand.
  ASSERT_TRUE(run_until(
      io, [&] { return server.requests().size() == 1; }, 5s));

  stop.request_stop();
  ASSERT_TRUE(run_until(
      io, [&] { return pending->outcome.has_value(); }, 5s));
  EXPECT_EQ(pending->outcome, "cancelled");
  // The outcome alone would not show that the transfer ended; the hang-up proves that the
  // connection was closed too.
  EXPECT_TRUE(server.wait_for_hangups(1, 5s));

  // The pool still serves requests after a withdrawal; a token stopped
  // beforehand sends nothing.
  HttpRequest after = make_request("GET", server.url("/other"));
  after.stop = stop.get_token();
  const auto second = std::make_shared<PendingRequest>();
  asio::co_spawn(io, await_request(pool, std::move(after), second), asio::detached);
  ASSERT_TRUE(run_until(
      io, [&] { return second->outcome.has_value(); }, 5s));
  EXPECT_EQ(second->outcome, "cancelled");
  // Still the one request from before: the second was cancelled without reaching the server.
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(HttpClientTest, DestroyingThePoolWithdrawsItsRequests) {
  FakeStorageServer server(stall);
  asio::io_context io;
  auto pool = std::make_unique<HttpPool>();
  const auto first = std::make_shared<PendingRequest>();
  const auto second = std::make_shared<PendingRequest>();
  asio::co_spawn(io, await_request(*pool, make_request("GET", server.url("/1")), first), asio::detached);
  asio::co_spawn(io, await_request(*pool, make_request("GET", server.url("/2")), second), asio::detached);
  // Both coroutines must have started before the pool goes, since each takes it by reference and
  // would otherwise call into a destroyed object.
  ASSERT_TRUE(run_until(
      io, [&] { return server.requests().size() == 2; }, 5s));

  pool.reset();
  ASSERT_TRUE(run_until(
      io, [&] { return first->outcome && second->outcome; }, 5s));
  EXPECT_EQ(first->outcome, "cancelled");
  EXPECT_EQ(second->outcome, "cancelled");
  EXPECT_TRUE(server.wait_for_hangups(2, 5s));
}

// Keeps the pool in the coroutine's own frame, so it goes away with the frame, whether the request
// ends or the loop is destroyed around it.
Task<void> await_in_own_pool(HttpRequest request, std::shared_ptr<PendingRequest> pending) {
  HttpPool pool;
  auto waiting = await_request(pool, std::move(request), std::move(pending));
  co_await std::move(waiting);
}

TEST_F(HttpClientTest, TearingDownTheLoopMidRequestIsSafeInEitherOrder) {
  for (const bool pool_outlives_loop : {false, true}) {
    SCOPED_TRACE(pool_outlives_loop ? "pool outlives the loop" : "pool inside the coroutine");
    FakeStorageServer server(stall);
    {
      // Declared outside the loop's scope so that it is destroyed after the loop. In the other
      // case it stays idle and the coroutine's own pool carries the request.
      auto outer_pool = std::make_unique<HttpPool>();
      {
        asio::io_context io;
        const auto pending = std::make_shared<PendingRequest>();
        if (pool_outlives_loop) {
          asio::co_spawn(io, await_request(*outer_pool, make_request("GET", server.url("/x")), pending),
                         asio::detached);
        } else {
          asio::co_spawn(io, await_in_own_pool(make_request("GET", server.url("/x")), pending),
                         asio::detached);
        }
        ASSERT_TRUE(run_until(
            io, [&] { return server.requests().size() == 1; }, 5s));
        io.stop();
        // The loop goes away with the coroutine still waiting for its answer.
        EXPECT_FALSE(pending->outcome.has_value());
      }
      // In the outliving case the pool still has the request while the loop it was started from is
      // gone, so its tear-down must not reach for that loop.
      outer_pool.reset();
    }
    EXPECT_TRUE(server.wait_for_hangups(1, 5s));
  }
}

TEST_F(HttpClientTest, StallLimitDefaultsToTheProcessWideValue) {
  EXPECT_EQ(HttpRequest{}.stall_limit, 60s);
  {
    ScopedStallLimit lowered(2s);
    EXPECT_EQ(HttpRequest{}.stall_limit, 2s);
    // Zero is raised to the smallest limit of one second. The scope still puts back 60 s
    // afterwards, although the value was changed again inside it.
    set_stall_limit(0s);  // no limit is not on offer
    EXPECT_EQ(stall_limit(), 1s);
  }
  EXPECT_EQ(stall_limit(), 60s);
}

struct StallCase {
  const char* name;
  FakeReply::Kind kind;
  std::chrono::milliseconds trickle;
  // The exact text expected, compared as a whole.
  std::optional<std::string> failure;  // none: the answer arrives whole
};

TEST_F(HttpClientTest, PeersThatGoSilentOrTrickleEndInAStallButSlowAnswersDoNot) {
  // Must come before the requests are made, as each takes its limit when it is constructed.
  ScopedStallLimit limit(1s);
  const std::string answer = "slow but whole";
  const StallCase cases[] = {
      {"silent before the answer", FakeReply::Kind::STALL, 0ms, "No data moved for 1 s: the peer stalled"},
      {"silent mid-answer", FakeReply::Kind::STALL_MID_ANSWER, 0ms,
       "No data moved for 1 s: the peer stalled"},
      // A byte every 80 ms for 12 s: never a second without data, but far
      // below 1 KiB/s once the upload's burst has left libcurl's rate window.
      {"trickling", FakeReply::Kind::ANSWER, 80ms, "No data moved for 1 s: the peer stalled"},
      // Thinking for a while, then answering whole.
      {"slow to answer", FakeReply::Kind::ANSWER, 0ms, std::nullopt},
  };
  std::vector<std::unique_ptr<FakeStorageServer>> servers;
  std::vector<std::shared_ptr<PendingRequest>> outcomes;
  asio::io_context io;
  // Side by side, each in a pool of its own: the stalls take some seconds.
  for (const auto& c : cases) {
    // The handler outlives this round of the loop, but `c` refers to an element of `cases`; that
    // array and `answer` are declared before the servers and so are destroyed after them.
    servers.push_back(std::make_unique<FakeStorageServer>([&](const StoredRequest&, int) {
      FakeReply reply;
      reply.kind = c.kind;
      reply.trickle = c.trickle;
      reply.body = c.trickle > 0ms ? std::string(150, 't') : answer;
      // Half the limit of one second: a pause, but not yet a stall.
      if (!c.failure) reply.delay = 500ms;
      return reply;
    }));
    HttpRequest request = make_request("PUT", servers.back()->url("/part?X-Amz-Signature=secret"));
    request.body = random_bytes(1 << 20);
    outcomes.push_back(std::make_shared<PendingRequest>());
    asio::co_spawn(io, await_in_own_pool(std::move(request), outcomes.back()), asio::detached);
  }
  ASSERT_TRUE(run_until(
      io,
      [&] {
        // The loop runs until the last request has ended, so the wait is about as long as the
        // slowest case and not the sum of them.
        return std::all_of(outcomes.begin(), outcomes.end(),
                           [](const auto& o) { return o->outcome.has_value(); });
      },
      60s));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    // Comparing the whole message also shows that the signature in the request's URL is not
    // repeated in it.
    EXPECT_EQ(outcomes[i]->outcome, cases[i].failure.value_or("ok"));
    if (!cases[i].failure) {
      ASSERT_TRUE(outcomes[i]->response);
      EXPECT_EQ(outcomes[i]->response->status, 200);
      EXPECT_EQ(outcomes[i]->response->body, answer);
    } else {
      // The client hung up on the silent peer.
      EXPECT_TRUE(servers[i]->wait_for_hangups(1, 5s));
    }
  }
}

// A TLS server on 127.0.0.1 (openssl s_server) whose certificate a throw-away
// CA has signed.
class TlsServer {
 public:
  explicit TlsServer(const fs::path& dir) : ca_(dir / "ca.pem") {
    const std::string d = dir.string();
    const std::string script =
        "cd '" + d + "' && " +
        "openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj '/CN=Test CA' && "
        "openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj '/CN=127.0.0.1' && "
        "printf 'subjectAltName=IP:127.0.0.1\\n' > ext.cnf && "
        "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2 "
        "-extfile ext.cnf";
    // The parentheses send the output of the whole chain to the log. With "&&" the first step that
    // fails ends the chain and gives a non-zero status.
    const std::string command = "(" + script + ") > '" + d + "/openssl.log' 2>&1";
    if (std::system(command.c_str()) != 0) throw std::runtime_error("cannot make test certificates");
    child_ = platform::ChildProcess::spawn(io_, {"openssl", "s_server", "-accept", "127.0.0.1:0", "-cert",
                                                 d + "/server.pem", "-key", d + "/server.key", "-www"});
    // s_server announces "ACCEPT 127.0.0.1:<port>" once it listens.
    std::string seen;
    std::vector<char> chunk(256);
    // Waits for the end of the line and not just for the word, since a read may stop inside the
    // port number. Without "ACCEPT" the inner search gives npos, the outer one finds nothing from
    // there, and reading goes on.
    while (seen.find('\n', seen.find("ACCEPT")) == std::string::npos) {
      boost::system::error_code ec;
      const std::size_t n = child_->stdout_pipe().read_some(asio::buffer(chunk), ec);
      // The end of the pipe is reported as an error too, so a server that dies at its start ends
      // the loop instead of leaving it waiting.
      if (ec) throw std::runtime_error("openssl s_server did not start: " + seen);
      seen.append(chunk.data(), n);
    }
    const auto accept = seen.find("ACCEPT");
    const auto colon = seen.find(':', accept);
    port_ = std::stoi(seen.substr(colon + 1, seen.find('\n', accept) - colon - 1));
  }
  ~TlsServer() {
    child_->kill();
    child_.reset();  // reaps it
  }

  std::string url() const { return "https://127.0.0.1:" + std::to_string(port_) + "/"; }
  const fs::path& ca() const { return ca_; }

 private:
  // Declared before child_ and so destroyed after it, as the child was spawned on this context. It
  // is never run; the start-up output is read with blocking calls.
  asio::io_context io_;
  std::shared_ptr<platform::ChildProcess> child_;
  fs::path ca_;
  int port_ = 0;
};

TEST_F(HttpClientTest, VerifiesTlsServersAgainstTheBundleSslCertFileNames) {
#ifdef _WIN32
  GTEST_SKIP()
      << "the certificates are made with openssl and sh; the Windows end-to-end test covers Schannel";
#endif
  TlsServer server(dir());

  env_.set("SSL_CERT_FILE", server.ca().string());
  // With -www, s_server answers a GET with a status page, so a 200 means that the handshake and
  // the certificate check both passed.
  EXPECT_EQ(send(make_request("GET", server.url())).status, 200);

  // The variable is read at each request: the system bundle does not know
  // the test CA, and neither does libcurl's default.
  for (const std::optional<std::string>& bundle :
       {std::optional<std::string>("/etc/ssl/certs/ca-certificates.crt"), std::optional<std::string>()}) {
    SCOPED_TRACE(bundle.value_or("unset"));
    env_.set("SSL_CERT_FILE", bundle);
    try {
      send(make_request("GET", server.url()));
      ADD_FAILURE() << "an unknown CA was accepted";
    } catch (const HttpRequestError& e) {
      // The word ties the failure to the certificate; a refused connection would also be an
      // HttpRequestError.
      EXPECT_NE(std::string(e.what()).find("certificate"), std::string::npos) << e.what();
    }
  }
}

TEST(RedactUrlTest, DropsTheQueryString) {
  // The cut falls at the first "?" or "#". In "p#frag?x" a cut at the question mark alone would
  // leave "#frag" behind.
  const std::pair<const char*, const char*> cases[] = {
      {"https://s3.example.com/bucket/key.mp4?X-Amz-Signature=abc&X-Amz-Credential=k",
       "https://s3.example.com/bucket/key.mp4"},
      {"https://s3.example.com/bucket/key.mp4", "https://s3.example.com/bucket/key.mp4"},
      {"https://host/path?", "https://host/path"},
      {"https://host/p#frag?x", "https://host/p"},
      {"", ""},
  };
  for (const auto& [url, expected] : cases) EXPECT_EQ(redact_url(url), expected) << url;
}

}  // namespace
}  // namespace vexmoor::uploader::test
