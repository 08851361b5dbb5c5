// The real service executable, started with a temporary home folder on a
// free loopback port.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <signal.h>

#include <fstream>
#include <functional>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "host/service.hpp"
#include "support/checks.hpp"
#include "support/http_client.hpp"
#include "support/service_process.hpp"
#include "support/temp_env.hpp"

namespace vexmoor::testing {
namespace {

std::filesystem::path log_file_of(const TempDir& home) {
  return home.path() / ".config" / "vexmoor" / "logs" / "serrin-server.log";
}

// GoogleTest builds a new fixture for each test, so each starts with its own home folder. The
// folder also outlives the ServiceProcess, which is a local of the test body and is destroyed
// first.
class ServiceTest : public ::testing::Test {
 protected:
  TempDir home;
};

TEST_F(ServiceTest, AnswersRootAndLogsEveryLevelToFileAndStdout) {
  ServiceProcess service(home.path());
  auto root = http_request(service.port(), "GET", "/");
  EXPECT_EQ(root.status, 200);
  EXPECT_EQ(root.body, R"({"service":"Vexmoor Transcoder","status":"running"})");
  EXPECT_EQ(root.header("content-type"), "application/json");
  // The service is stopped before its log is read, because the shutdown line checked at the end is
  // written only on the way out.
  EXPECT_EQ(service.stop(SIGTERM), 0);

  const std::string file = read_file(log_file_of(home));
  const std::string out = service.output();
  // "[2024-05-01T14:03:22] [DEBUG] [main:42] Root endpoint called"
  const std::regex record(
      R"(\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\] \[DEBUG\] \[main:\d+\] Root endpoint called)");
  EXPECT_TRUE(std::regex_search(file, record)) << file;
  EXPECT_TRUE(std::regex_search(out, record)) << out;
  EXPECT_NE(file.find("] [INFO] [main:"), std::string::npos);
  // The parentheses matter: with braces this would be the two characters with codes 60 and '=',
  // not sixty equals signs.
  const std::string banner_rule(60, '=');
  EXPECT_NE(file.find(banner_rule + "\n"), std::string::npos);
  EXPECT_NE(file.find("Vexmoor Serrin Server Starting"), std::string::npos);
  EXPECT_NE(file.find("Platform: linux"), std::string::npos);
  EXPECT_NE(file.find("Serrin version: g++ "), std::string::npos);
  EXPECT_NE(file.find("Log file: " + log_file_of(home).string()), std::string::npos);
  EXPECT_NE(file.find("Working directory: "), std::string::npos);
  EXPECT_NE(file.find("Starting Vexmoor Transcoder server..."), std::string::npos);
  EXPECT_NE(file.find("Shutting down Vexmoor Transcoder server..."), std::string::npos);
}

TEST_F(ServiceTest, RestartAppendsToTheSameLogFile) {
  { ServiceProcess first(home.path()); }
  { ServiceProcess second(home.path()); }
  // Each process ends with its own scope, so the two runs never overlap. A log truncated at
  // start-up would give 1 here.
  EXPECT_EQ(count(read_file(log_file_of(home)), "Vexmoor Serrin Server Starting"), 2u);
}

TEST_F(ServiceTest, LogsEndpointServesTheTailOfTheLogFile) {
  ServiceProcess service(home.path());
  auto logs = http_request(service.port(), "GET", "/logs?lines=3");
  ASSERT_EQ(logs.status, 200);
  auto body = logs.json();
  EXPECT_EQ(body["status"], "ok");
  EXPECT_EQ(body["log_file"], log_file_of(home).string());
  EXPECT_EQ(body["lines"].size(), 3u);
  // The total counts the whole file, not the three lines returned. It is a lower bound, so extra
  // start-up messages do not break the test.
  EXPECT_GE(body["total_lines"].get<int>(), 8);
  std::vector<std::string> keys;
  // Key order is part of the check: sorted keys would put "lines" first, so the parsed object has
  // to keep the order in which the service wrote them.
  for (auto it = body.begin(); it != body.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"status", "log_file", "lines", "total_lines"}));

  auto bad = http_request(service.port(), "GET", "/logs?lines=many");
  EXPECT_EQ(bad.status, 422);
  EXPECT_TRUE(bad.json()["detail"].is_array());

  // Bytes that are not UTF-8 in the log (an older version wrote them) are
  // shown as U+FFFD; the log stays readable.
  {
    // The inner scope closes the stream, which flushes the bytes to disk before the next request
    // reads the file.
    std::ofstream append(log_file_of(home), std::ios::app | std::ios::binary);
    append << "\xff\xfe broken\n";
  }
  auto broken = http_request(service.port(), "GET", "/logs?lines=1000");
  EXPECT_EQ(broken.status, 200);
  EXPECT_EQ(broken.json()["status"], "ok");
  // EF BF BD is U+FFFD in UTF-8. It appears twice because FF and FE are each invalid and are
  // replaced one by one.
  EXPECT_NE(broken.body.find("\xEF\xBF\xBD\xEF\xBF\xBD broken"), std::string::npos);
}

TEST_F(ServiceTest, UnknownPathsAndMethodsAnswerJson) {
  ServiceProcess service(home.path());
  auto missing = http_request(service.port(), "GET", "/no/such/thing");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.json()["detail"], "Not Found");
  auto wrong = http_request(service.port(), "DELETE", "/logs");
  EXPECT_EQ(wrong.status, 405);
  EXPECT_EQ(wrong.json()["detail"], "Method Not Allowed");
}

TEST_F(ServiceTest, RefusesForeignHostsAndWebOrigins) {
  ServiceProcess service(home.path(),
                         {.env = {{"TRANSCODER_ALLOWED_ORIGINS", "https://studio.example, app2://x"}}});
  const int port = service.port();
  // The port is known only once the service runs, and a Host value has to carry it: the same
  // loopback host without a port is expected to give 403.
  const std::string localhost = "localhost:" + std::to_string(port);
  struct Case {
    std::string name;
    Headers headers;
    int status;
  };
  // Each row changes one header of an otherwise plain request, so the status can be put down to
  // that header. "null" is the literal text browsers send for an opaque origin, not a missing
  // header.
  const std::vector<Case> cases = {
      {"plain", {}, 200},
      {"localhost host", {{"Host", localhost}}, 200},
      {"rebinding host", {{"Host", "attacker.example:" + std::to_string(port)}}, 403},
      {"host without port", {{"Host", "127.0.0.1"}}, 403},
      {"no host", {{"Host", ""}}, 403},
      {"web origin", {{"Origin", "https://evil.example"}}, 403},
      {"null origin", {{"Origin", "null"}}, 403},
      {"cross-site without origin", {{"Sec-Fetch-Site", "cross-site"}}, 403},
      {"local dev origin", {{"Origin", "http://localhost:5173"}}, 200},
      {"app origin", {{"Origin", "app://vexmoor"}}, 200},
      {"listed origin", {{"Origin", "https://studio.example"}}, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = http_request(port, "GET", "/", c.headers);
    EXPECT_EQ(result.status, c.status);
    if (c.status == 403) {
      EXPECT_TRUE(result.json()["detail"].is_string());
      // Without this header a browser keeps the answer from the page's script, so a refusal must
      // not carry it.
      EXPECT_FALSE(result.header("access-control-allow-origin"));
    }
  }

  auto cors = http_request(port, "GET", "/", {{"Origin", "http://localhost:5173"}});
  EXPECT_EQ(cors.header("access-control-allow-origin"), "http://localhost:5173");
  // The allowed origin repeats the one in the request, so a cache must not reuse the answer for
  // another origin.
  EXPECT_EQ(cors.header("vary"), "Origin");
  EXPECT_EQ(cors.header("access-control-expose-headers"), "*");
  // Browsers treat the "*" above as a wildcard only for requests without credentials, which fits
  // with this header being absent.
  EXPECT_FALSE(cors.header("access-control-allow-credentials"));
}

TEST_F(ServiceTest, CorsLayerAnswersPreflights) {
  ServiceProcess service(home.path());
  const Headers preflight = {{"Origin", "http://localhost:3000"},
                             {"Access-Control-Request-Method", "PUT"},
                             {"Access-Control-Request-Headers", "content-type,x-custom"}};
  auto ok = http_request(service.port(), "OPTIONS", "/settings", preflight);
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.header("access-control-allow-origin"), "http://localhost:3000");
  EXPECT_EQ(ok.header("access-control-allow-methods"), "GET, POST, PUT, DELETE, OPTIONS, PATCH");
  // The requested header names come back as they were sent, including the made-up x-custom.
  EXPECT_EQ(ok.header("access-control-allow-headers"), "content-type,x-custom");
  EXPECT_EQ(ok.header("access-control-max-age"), "3600");
  EXPECT_EQ(ok.header("vary"), "Origin");

  // The origin is an accepted one and TRACE is not among the listed methods, so the method alone
  // causes the 400. The next request reverses this: GET is listed, and the origin causes the 403.
  auto bad_method =
      http_request(service.port(), "OPTIONS", "/",
                   {{"Origin", "http://localhost:3000"}, {"Access-Control-Request-Method", "TRACE"}});
  EXPECT_EQ(bad_method.status, 400);

  auto foreign = http_request(service.port(), "OPTIONS", "/",
                              {{"Origin", "https://evil.example"}, {"Access-Control-Request-Method", "GET"}});
  EXPECT_EQ(foreign.status, 403);
}

TEST_F(ServiceTest, MalformedAndSlowClientsDoNotHurtOthers) {
  ServiceProcess service(home.path());
  const int port = service.port();

  EXPECT_NE(raw_exchange(port, "THIS IS NOT HTTP\r\n\r\n").find("HTTP/1.1 400"), std::string::npos);
  const std::string huge_header = "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                  "\r\nX-Big: " + std::string(64 * 1024, 'a') + "\r\n\r\n";
  EXPECT_NE(raw_exchange(port, huge_header).find("HTTP/1.1 431"), std::string::npos);
  // A body cut off mid-way: the client is gone, the service stays up.
  raw_exchange(
      port,
      "POST / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nContent-Length: 100000\r\n\r\nab",
      std::chrono::milliseconds(200));

  // A client that sends half a request head and stalls holds only its own
  // connection.
  std::thread slow(
      [port] { raw_exchange(port, "GET / HTTP/1.1\r\nHost: 127.0", std::chrono::milliseconds(3000)); });
  // Gives the stalled client time to connect first. It then holds its connection for about three
  // seconds, and the twenty requests have to be answered within that time to overlap with it.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  for (int i = 0; i < 20; ++i) EXPECT_EQ(http_request(port, "GET", "/").status, 200);
  // The thread has to be joined on every path, since destroying a joinable std::thread terminates
  // the process. The loop above uses EXPECT for that reason: a failing ASSERT would return before
  // this line.
  slow.join();
  EXPECT_TRUE(service.running());
}

TEST_F(ServiceTest, ListensOnLoopbackAddressOnly) {
  ServiceProcess service(home.path());
  EXPECT_TRUE(can_connect("127.0.0.1", service.port()));
  EXPECT_FALSE(can_connect("127.0.0.2", service.port()));
}

TEST_F(ServiceTest, TakenPortStopsStartUpCleanly) {
  // Something else already listens on the port.
  const int other = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(other, 0);
  // Zero initialisation leaves the port at 0, which makes bind pick a free one; getsockname reads
  // the choice back below.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(other, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(other, 1), 0);
  socklen_t length = sizeof address;
  ::getsockname(other, reinterpret_cast<sockaddr*>(&address), &length);

  TempDir dir;
  // The port is in network byte order and needs ntohs before it is printed. Waiting for readiness
  // is turned off because this start is meant to fail.
  ServiceProcess service(dir.path(), {.env = {{"TRANSCODER_PORT", std::to_string(ntohs(address.sin_port))}},
                                      .wait_ready = false});
  // The blocking socket stays open until the service has exited, or the port could become free
  // during start-up. It is closed before the ASSERT, which may leave the test early.
  const auto code = service.wait_exit(std::chrono::seconds(20));
  ::close(other);
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 1);
  const std::string output = service.output();
  EXPECT_NE(output.find("Application startup failed"), std::string::npos) << output;
  // The job queue built by the start hook was taken down on its own loop.
  EXPECT_NE(output.find("Job queue stopped"), std::string::npos) << output;
  // A sanitizer build prints its reports with this word, so memory errors during the failed start
  // show up here even when the exit code matches.
  EXPECT_EQ(output.find("Sanitizer"), std::string::npos) << output;
}

TEST_F(ServiceTest, StartUpFailuresStopTheProcessWithAClearMessage) {
  struct Case {
    std::string name;
    std::function<void(const TempDir&)> prepare;
    std::map<std::string, std::optional<std::string>> env;
    std::string message;
  };
  // "87x5" begins with digits, so a parser that stops at the first bad character would accept it
  // as 87. The last two rows block a path with the wrong kind of entry: a folder where the
  // database file belongs, and a file where a folder is needed.
  const std::vector<Case> cases = {
      {"port not a number", [](const TempDir&) {}, {{"TRANSCODER_PORT", "87x5"}}, "TRANSCODER_PORT"},
      {"empty port", [](const TempDir&) {}, {{"TRANSCODER_PORT", ""}}, "TRANSCODER_PORT"},
      {"database unusable",
       [](const TempDir& h) { std::filesystem::create_directories(h.path() / ".config/vexmoor/jobs.db"); },
       {},
       (std::filesystem::path(".config") / "vexmoor" / "jobs.db").string()},
      {"log folder blocked",
       [](const TempDir& h) { write_file(h.path() / ".config", "a file, not a folder"); },
       {},
       "log"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own home, since an obstacle left by one would also stop the next.
    TempDir dir;
    c.prepare(dir);
    ServiceProcess service(dir.path(), {.env = c.env, .wait_ready = false});
    auto code = service.wait_exit(std::chrono::seconds(20));
    ASSERT_TRUE(code.has_value());
    EXPECT_NE(*code, 0);
    EXPECT_NE(service.output().find(c.message), std::string::npos) << service.output();
  }
}

TEST(CaBundleTest, SetWhenUnsetAndLeftAloneOtherwise) {
  ScopedEnv env;
  env.set("SSL_CERT_FILE", std::nullopt);
  host::ensure_ca_bundle();
  // The pointer is used only before the variable is set again, as a later change may invalidate
  // it; the second check therefore calls getenv anew.
  const char* chosen = std::getenv("SSL_CERT_FILE");
  ASSERT_NE(chosen, nullptr);
  EXPECT_TRUE(std::filesystem::exists(chosen)) << chosen;

  env.set("SSL_CERT_FILE", "/custom/bundle.pem");
  // An existing value is kept as it is, even if it names a file that is not there.
  host::ensure_ca_bundle();
  EXPECT_STREQ(std::getenv("SSL_CERT_FILE"), "/custom/bundle.pem");
}

}  // namespace
}  // namespace vexmoor::testing
