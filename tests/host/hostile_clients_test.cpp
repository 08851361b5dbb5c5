// Hostile clients against the real service executable: requests the access
// policy must refuse without any side effect, and abuse (slow, oversized,
// flooding, stalled and idle clients) that must not cost a well-behaved
// client its answers or its broadcasts.
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "support/checks.hpp"
#include "support/http_client.hpp"
#include "support/service_process.hpp"
#include "support/temp_env.hpp"
#include "support/ws_client.hpp"

namespace vexmoor::testing {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// Jobs fail at once without FFmpeg; each failure is broadcast to every
// WebSocket client, which is all these tests need from a job.
const std::map<std::string, std::optional<std::string>> NO_FFMPEG = {
    {"FFMPEG_PATH", "/nonexistent/ffmpeg"}, {"FFPROBE_PATH", "/nonexistent/ffprobe"}};

// Under AddressSanitizer freed memory waits in a quarantine of up to 256 MB,
// which would read as growth; a small one keeps the memory checks meaningful
// (other builds ignore the variable).
ServiceProcess::Options with_env(std::map<std::string, std::optional<std::string>> env) {
  ServiceProcess::Options options;
  options.env = std::move(env);
  options.env["ASAN_OPTIONS"] = "detect_leaks=1:abort_on_error=1:quarantine_size_mb=16";
  return options;
}

// What the service's memory grew by since `baseline` bytes at its peak.
std::size_t growth(const ServiceProcess& service, std::size_t baseline) {
  const std::size_t peak = service.peak_memory_bytes();
  return peak > baseline ? peak - baseline : 0;
}

// The status of a raw HTTP response, 0 when there is none.
int status_of(const std::string& response) {
  if (response.size() < 12 || response.rfind("HTTP/1.1 ", 0) != 0) return 0;
  return std::atoi(response.substr(9, 3).c_str());
}

// A plain TCP connection to the service for bytes no well-behaved client
// sends, at the pace the test chooses.
class Conn {
 public:
  // A small receive buffer makes a client that stops reading stall sooner.
  explicit Conn(int port, int receive_buffer = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "socket");
    if (receive_buffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd_);
      throw std::system_error(errno, std::generic_category(), "connect");
    }
  }
  ~Conn() {
    if (fd_ >= 0) ::close(fd_);
  }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // False once the peer is gone.
  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Reads until the peer closes, `enough` holds for what came, or `limit`
  // passes. closed() tells which.
  std::string read(std::chrono::milliseconds limit,
                   const std::function<bool(const std::string&)>& enough = {}) {
    std::string received;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    char chunk[65536];
    while (!closed_ && !(enough && enough(received))) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        closed_ = true;
        break;
      }
      received.append(chunk, static_cast<std::size_t>(n));
    }
    return received;
  }
  // Reads one response head (a WebSocket upgrade answer has no end).
  std::string read_head(std::chrono::milliseconds limit = 10s) {
    return read(limit, [](const std::string& r) { return r.find("\r\n\r\n") != std::string::npos; });
  }
  bool closed() const { return closed_; }

 private:
  int fd_ = -1;
  bool closed_ = false;
};

std::string host_of(int port) {
  return "127.0.0.1:" + std::to_string(port);
}

// One request as bytes. `headers` must name Host (an empty value omits it).
std::string request_bytes(const std::string& method, const std::string& target, const Headers& headers,
                          const std::string& body = "") {
  std::string out = method + " " + target + " HTTP/1.1\r\n";
  for (const auto& [name, value] : headers)
    if (!(name == "Host" && value.empty())) out += name + ": " + value + "\r\n";
  if (!body.empty() || method == "POST" || method == "PUT")
    out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return out + "\r\n" + body;
}

// A client's WebSocket text frame (masked, as clients must).
std::string ws_frame(const std::string& text) {
  std::string frame = "\x81";
  const std::size_t n = text.size();
  if (n < 126) {
    frame += static_cast<char>(0x80 | n);
  } else if (n < 65536) {
    frame += static_cast<char>(0x80 | 126);
    frame += static_cast<char>(n >> 8);
    frame += static_cast<char>(n & 0xff);
  } else {
    frame += static_cast<char>(0x80 | 127);
    for (int shift = 56; shift >= 0; shift -= 8) frame += static_cast<char>((n >> shift) & 0xff);
  }
  const char mask[4] = {0x1f, 0x2e, 0x3d, 0x4c};
  frame.append(mask, 4);
  for (std::size_t i = 0; i < n; ++i) frame += static_cast<char>(text[i] ^ mask[i % 4]);
  return frame;
}

const Headers WS_UPGRADE = {{"Upgrade", "websocket"},
                            {"Connection", "Upgrade"},
                            {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="},
                            {"Sec-WebSocket-Version", "13"}};

// A WebSocket client that reads the upgrade answer and nothing after it.
std::unique_ptr<Conn> stalled_websocket(int port) {
  auto conn = std::make_unique<Conn>(port, 4096);
  Headers headers = {{"Host", host_of(port)}};
  headers.insert(headers.end(), WS_UPGRADE.begin(), WS_UPGRADE.end());
  conn->send(request_bytes("GET", "/ws", headers));
  if (status_of(conn->read_head()) != 101) throw std::runtime_error("WebSocket upgrade refused");
  return conn;
}

// GET / on a fresh connection answers 200 before the deadline.
bool root_answers(int port) {
  Conn conn(port);
  conn.send(request_bytes("GET", "/", {{"Host", host_of(port)}, {"Connection", "close"}}));
  return status_of(conn.read(10s)) == 200;
}

std::string transcode_body(const fs::path& file) {
  return Json{{"file_path", file.string()}, {"playlist_id", "pl"}}.dump();
}

// Submits a job over HTTP; its id.
std::string submit(int port, const fs::path& file) {
  auto result =
      http_request(port, "POST", "/transcode", {{"Content-Type", "application/json"}}, transcode_body(file));
  if (result.status != 200) throw std::runtime_error("POST /transcode answered " + result.body);
  return result.json()["job_id"];
}

// Waits for a broadcast about `job_id`, skipping other messages; false when
// the client went `gap` without any message.
bool receives_broadcast_for(WsClient& client, const std::string& job_id,
                            std::chrono::milliseconds gap = 10s) {
  while (auto message = client.receive(gap))
    if ((*message)["jobId"] == job_id && (*message)["type"] != "job_created") return true;
  return false;
}

// ---------------------------------------------------------------------------
// Access policy: what a refused request leaves behind.

enum class Effect { transcode, settings, clear_finished, upload, websocket_transcode };

struct AccessRow {
  std::string name;
  Effect effect;
  Headers headers;  // "{port}" in a value becomes the service's port; Host defaults to 127.0.0.1:port
  bool accepted;
};

// What requests with side effects change: the queue, the configuration file
// and the upload folder.
struct Trace {
  std::vector<std::string> job_ids;
  std::optional<std::string> config_file;
  std::vector<std::string> uploads;
  bool operator==(const Trace&) const = default;
};

class HostileClientAccessTest : public ::testing::Test {
 protected:
  void start(const std::map<std::string, std::optional<std::string>>& extra_env) {
    auto env = NO_FFMPEG;
    env.insert(extra_env.begin(), extra_env.end());
    service = std::make_unique<ServiceProcess>(home.path(), with_env(env));
    source = home.path() / "clip.mov";
    write_file(source, "not really a movie");
  }

  Trace trace() {
    Trace t;
    const Json queue = http_request(service->port(), "GET", "/queue").json();
    for (const auto& job : queue["jobs"]) t.job_ids.push_back(job["jobId"]);
    std::sort(t.job_ids.begin(), t.job_ids.end());
    const fs::path config = home.path() / ".config" / "vexmoor" / "transcoder_config.json";
    if (fs::exists(config)) t.config_file = read_file(config);
    const fs::path uploads = home.path() / "vexmoor_uploads";  // TMPDIR is the home folder
    if (fs::exists(uploads))
      for (const auto& entry : fs::directory_iterator(uploads)) t.uploads.push_back(entry.path().string());
    std::sort(t.uploads.begin(), t.uploads.end());
    return t;
  }

  // Sends the row's request on a raw connection, as a hostile client would:
  // a refused WebSocket upgrade is followed by its message all the same.
  int perform(const AccessRow& row, const std::string& settings_value) {
    const int port = service->port();
    Headers headers;
    bool has_host = false;
    for (auto [name, value] : row.headers) {
      for (auto at = value.find("{port}"); at != std::string::npos; at = value.find("{port}"))
        value.replace(at, 6, std::to_string(port));
      has_host = has_host || name == "Host";
      headers.emplace_back(name, value);
    }
    if (!has_host) headers.emplace_back("Host", host_of(port));

    Conn conn(port);
    std::string method = "POST", target, body;
    switch (row.effect) {
      case Effect::transcode:
        target = "/transcode";
        body = transcode_body(source);
        headers.emplace_back("Content-Type", "application/json");
        break;
      case Effect::settings:
        method = "PUT";
        target = "/settings";
        body = Json{{"cpuThreads", settings_value}}.dump();
        headers.emplace_back("Content-Type", "application/json");
        break;
      case Effect::clear_finished:
        method = "DELETE";
        target = "/queue/completed";
        break;
      case Effect::upload:
        target = "/upload";
        body =
            "--XyZ\r\nContent-Disposition: form-data; name=\"playlist_id\"\r\n\r\npl\r\n"
            "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"clip.mov\"\r\n"
            "Content-Type: video/quicktime\r\n\r\nnot really a movie\r\n--XyZ--\r\n";
        headers.emplace_back("Content-Type", "multipart/form-data; boundary=XyZ");
        break;
      case Effect::websocket_transcode: {
        headers.insert(headers.end(), WS_UPGRADE.begin(), WS_UPGRADE.end());
        conn.send(request_bytes("GET", "/ws", headers));
        const int status = status_of(conn.read_head());
        conn.send(ws_frame(
            Json{{"type", "transcode"}, {"filePath", source.string()}, {"playlistId", "pl"}}.dump()));
        // The job is made when the message is handled; wait for its answer.
        if (status == 101) conn.read(10s, [](const std::string& r) { return count(r, "job_created") > 0; });
        return status;
      }
    }
    headers.emplace_back("Connection", "close");
    conn.send(request_bytes(method, target, headers, body));
    return status_of(conn.read(10s));
  }

  void run(const std::vector<AccessRow>& rows) {
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const AccessRow& row = rows[i];
      SCOPED_TRACE(row.name);
      const std::string settings_value = std::to_string(i + 2);  // each row sets a value of its own
      const Trace before = trace();
      const int status = perform(row, settings_value);
      const Trace after = trace();
      if (!row.accepted) {
        EXPECT_EQ(status, 403);
        EXPECT_EQ(after.job_ids, before.job_ids);
        EXPECT_EQ(after.config_file, before.config_file);
        EXPECT_EQ(after.uploads, before.uploads);
        continue;
      }
      EXPECT_EQ(status, row.effect == Effect::websocket_transcode ? 101 : 200);
      switch (row.effect) {
        case Effect::transcode:
        case Effect::websocket_transcode:
          EXPECT_EQ(after.job_ids.size(), before.job_ids.size() + 1);
          break;
        case Effect::upload:
          EXPECT_EQ(after.job_ids.size(), before.job_ids.size() + 1);
          EXPECT_EQ(after.uploads.size(), before.uploads.size() + 1);
          break;
        case Effect::settings:
          EXPECT_NE(after.config_file, before.config_file);
          EXPECT_EQ(http_request(service->port(), "GET", "/settings").json()["cpuThreads"], settings_value);
          break;
        case Effect::clear_finished:
          EXPECT_LT(after.job_ids.size(), before.job_ids.size());
          break;
      }
    }
  }

  TempDir home;
  std::unique_ptr<ServiceProcess> service;
  fs::path source;
};

TEST_F(HostileClientAccessTest, RefusedRequestsLeaveNoTraceAndAllowedOnesTakeEffect) {
  start({});
  // A finished job, so that clearing finished jobs has something to remove.
  const std::string finished = submit(service->port(), source);
  ASSERT_TRUE(poll_until(
      [&] { return http_request(service->port(), "GET", "/job/" + finished).json()["status"] == "error"; }));

  const std::vector<AccessRow> rows = {
      {"foreign host", Effect::transcode, {{"Host", "attacker.example:{port}"}}, false},
      {"rebinding name that starts like localhost",
       Effect::upload,
       {{"Host", "localhost.attacker.example:{port}"}},
       false},
      {"loopback host with another port", Effect::settings, {{"Host", "127.0.0.1:1"}}, false},
      {"no host", Effect::clear_finished, {{"Host", ""}}, false},
      {"web origin", Effect::transcode, {{"Origin", "https://evil.example"}}, false},
      {"web origin named like localhost",
       Effect::upload,
       {{"Origin", "http://localhost.evil.example"}},
       false},
      {"web origin named like loopback",
       Effect::settings,
       {{"Origin", "http://127.0.0.1.evil.example:{port}"}},
       false},
      {"null origin", Effect::clear_finished, {{"Origin", "null"}}, false},
      {"null origin upload", Effect::upload, {{"Origin", "null"}}, false},
      {"cross-site fetch without origin", Effect::transcode, {{"Sec-Fetch-Site", "cross-site"}}, false},
      {"cross-site form post without origin", Effect::upload, {{"Sec-Fetch-Site", "cross-site"}}, false},
      {"websocket with foreign host",
       Effect::websocket_transcode,
       {{"Host", "attacker.example:{port}"}},
       false},
      {"websocket with web origin", Effect::websocket_transcode, {{"Origin", "https://evil.example"}}, false},
      {"websocket with null origin", Effect::websocket_transcode, {{"Origin", "null"}}, false},
      {"websocket cross-site without origin",
       Effect::websocket_transcode,
       {{"Sec-Fetch-Site", "cross-site"}},
       false},

      {"native client", Effect::transcode, {}, true},
      {"page on localhost", Effect::settings, {{"Origin", "http://localhost:{port}"}}, true},
      {"page on 127.0.0.1", Effect::upload, {{"Origin", "http://127.0.0.1:{port}"}}, true},
      {"tauri shell", Effect::transcode, {{"Origin", "tauri://localhost"}}, true},
      // A loopback page calling another loopback port is cross-site to the
      // browser; its origin is what counts.
      {"tauri shell on windows",
       Effect::settings,
       {{"Origin", "http://tauri.localhost"}, {"Sec-Fetch-Site", "cross-site"}},
       true},
      {"websocket from localhost page",
       Effect::websocket_transcode,
       {{"Origin", "http://localhost:{port}"}},
       true},
      {"websocket from tauri shell", Effect::websocket_transcode, {{"Origin", "tauri://localhost"}}, true},
      {"localhost host name", Effect::clear_finished, {{"Host", "localhost:{port}"}}, true},
  };
  run(rows);
  EXPECT_TRUE(service->running());
}

TEST_F(HostileClientAccessTest, NullOriginPassesOnlyWhenListed) {
  start({{"TRANSCODER_ALLOWED_ORIGINS", "null"}});
  run({
      {"listed null origin", Effect::transcode, {{"Origin", "null"}}, true},
      {"websocket with listed null origin", Effect::websocket_transcode, {{"Origin", "null"}}, true},
      {"web origin still refused", Effect::upload, {{"Origin", "https://evil.example"}}, false},
  });
}

// ---------------------------------------------------------------------------
// Abuse while a well-behaved client is watched.

class HostileClientAbuseTest : public ::testing::Test {
 protected:
  TempDir home;
};

TEST_F(HostileClientAbuseTest, WellBehavedClientsKeepBeingServed) {
  ServiceProcess service(home.path(), with_env(NO_FFMPEG));
  const std::size_t baseline = service.peak_memory_bytes();
  const int port = service.port();
  const std::string host = host_of(port);
  const fs::path source = home.path() / "clip.mov";
  write_file(source, "not really a movie");
  WsClient watcher(port);
  ASSERT_TRUE(watcher.receive());  // the queue on connect

  // Answers that come at once.
  struct Refusal {
    std::string name;
    std::string bytes;
    int status;
  };
  const std::string json_head = "Host: " + host + "\r\nContent-Type: application/json\r\n";
  std::string many_headers;
  for (int i = 0; i < 400; ++i)
    many_headers += "X-H" + std::to_string(i) + ": " + std::string(40, 'v') + "\r\n";
  std::string chunked_body;
  for (int i = 0; i < 18; ++i) chunked_body += "10000\r\n" + std::string(0x10000, ' ') + "\r\n";
  const std::vector<Refusal> refusals = {
      {"one header over the limit",
       "GET / HTTP/1.1\r\nHost: " + host + "\r\nX-Big: " + std::string(20 * 1024, 'a') + "\r\n\r\n", 431},
      {"many headers over the limit", "GET / HTTP/1.1\r\nHost: " + host + "\r\n" + many_headers + "\r\n",
       431},
      // The announced length is refused before the body is read.
      {"announced JSON body over 1 MiB",
       "POST /transcode HTTP/1.1\r\n" + json_head + "Content-Length: 2097152\r\n\r\n{\"file_path\": \"", 413},
      {"chunked JSON body over 1 MiB",
       "PUT /settings HTTP/1.1\r\n" + json_head + "Transfer-Encoding: chunked\r\n\r\n" + chunked_body, 413},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.name);
    Conn conn(port);
    conn.send(r.bytes);
    EXPECT_EQ(status_of(conn.read(10s)), r.status);
  }

  std::vector<std::unique_ptr<Conn>> idle;
  for (int i = 0; i < 300; ++i) idle.push_back(std::make_unique<Conn>(port));

  // Clients that send their request a byte per second: heads, and bodies
  // that announce far more than they will ever send.
  struct Trickle {
    std::unique_ptr<Conn> conn;
    std::string bytes;
    std::size_t sent = 0;
  };
  std::vector<Trickle> trickles;
  for (int i = 0; i < 20; ++i)
    trickles.push_back({std::make_unique<Conn>(port), "GET / HTTP/1.1\r\nHost: " + host + "\r\n\r\n"});
  for (int i = 0; i < 10; ++i) {
    auto conn = std::make_unique<Conn>(port);
    const bool upload = i % 2 == 0;
    conn->send(
        upload
            ? "POST /upload HTTP/1.1\r\nHost: " + host +
                  "\r\nContent-Type: multipart/form-data; boundary=XyZ\r\nContent-Length: 104857600\r\n\r\n"
            : "PUT /settings HTTP/1.1\r\n" + json_head + "Content-Length: 500000\r\n\r\n");
    trickles.push_back(
        {std::move(conn),
         upload ? "--XyZ\r\nContent-Disposition: form-data; name=\"x\"\r\n\r\n" + std::string(1000, 'a')
                : "{\"cpuThreads\": \"" + std::string(1000, '1')});
  }
  std::atomic<bool> trickling = true;
  std::thread trickler([&] {
    while (trickling) {
      for (auto& t : trickles)
        if (t.sent < t.bytes.size()) t.conn->send(t.bytes.substr(t.sent++, 1));
      for (int i = 0; i < 10 && trickling; ++i) std::this_thread::sleep_for(100ms);
    }
  });

  // Thousands of pipelined requests written at once by a client that does
  // not read its answers for now.
  constexpr int FLOOD = 5000;
  Conn flood(port);
  std::string requests;
  for (int i = 0; i < FLOOD; ++i)
    requests +=
        "GET / HTTP/1.1\r\nHost: " + host + (i + 1 == FLOOD ? "\r\nConnection: close" : "") + "\r\n\r\n";
  std::thread flooder([&] { flood.send(requests); });

  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    EXPECT_TRUE(root_answers(port));
    EXPECT_TRUE(receives_broadcast_for(watcher, submit(port, source)));
    std::this_thread::sleep_for(1s);
  }

  // The flood's answers were all kept for it, in one piece.
  const std::string answers = flood.read(30s);
  flooder.join();
  EXPECT_TRUE(flood.closed());
  EXPECT_EQ(count(answers, "HTTP/1.1 200 OK"), static_cast<std::size_t>(FLOOD));

  trickling = false;
  trickler.join();
  trickles.clear();
  idle.clear();
  ASSERT_TRUE(service.running()) << service.output();

  // The abusers' connection slots are free again: nearly the whole limit can
  // be held by new idle clients and GET / still answers.
  for (int i = 0; i < 480; ++i) idle.push_back(std::make_unique<Conn>(port));
  EXPECT_TRUE(poll_until([&] { return root_answers(port); }));
  idle.clear();
  EXPECT_TRUE(receives_broadcast_for(watcher, submit(port, source)));
  EXPECT_LT(growth(service, baseline), 128u << 20);
  EXPECT_TRUE(service.running());
}

TEST_F(HostileClientAbuseTest, RunningOutOfDescriptorsNeitherSpinsNorFloodsTheLog) {
  ServiceProcess service(home.path(), with_env(NO_FFMPEG));
  const int port = service.port();
  // With a small descriptor limit (macOS starts processes with 256) idle
  // clients use up the descriptors before the connection limit is reached.
  const rlimit limit{64, 64};
  ASSERT_EQ(::prlimit(service.pid(), RLIMIT_NOFILE, &limit, nullptr), 0);
  std::vector<std::unique_ptr<Conn>> idle;
  for (int i = 0; i < 100; ++i) idle.push_back(std::make_unique<Conn>(port));  // the rest wait in the queue
  ASSERT_TRUE(poll_until([&] { return count(service.output(), "Accept failed") > 0; }));
  std::this_thread::sleep_for(1s);
  // Said once, not once per failed attempt.
  EXPECT_EQ(count(service.output(), "Accept failed"), 1u);

  idle.clear();
  EXPECT_TRUE(poll_until([&] { return root_answers(port); }));
  EXPECT_EQ(count(service.output(), "Accepting connections again"), 1u);
  EXPECT_TRUE(service.running());
}

TEST_F(HostileClientAbuseTest, StalledWebSocketsAreDroppedWithoutHoldingOthersUp) {
  // Every failed job's broadcast carries the FFmpeg path it could not find:
  // a long one makes each broadcast about 100 KB, so the stalled clients'
  // buffers are full after a few dozen jobs.
  ServiceProcess service(home.path(),
                         with_env({{"FFMPEG_PATH", "/nonexistent/" + std::string(100 * 1024, 'f')}}));
  const std::size_t baseline = service.peak_memory_bytes();
  const int port = service.port();
  const fs::path source = home.path() / "clip.mov";
  write_file(source, "not really a movie");

  constexpr int STALLED = 6;
  std::vector<std::unique_ptr<Conn>> stalled;
  for (int i = 0; i < STALLED; ++i) stalled.push_back(stalled_websocket(port));
  WsClient watcher(port);  // the last one a broadcast reaches
  ASSERT_TRUE(watcher.receive());

  // Broadcasts never wait for a client: each has its own queue, and the
  // watcher gets every job's message whatever the stalled ones do.
  for (int i = 0; i < 60; ++i) {
    SCOPED_TRACE("job " + std::to_string(i));
    ASSERT_TRUE(receives_broadcast_for(watcher, submit(port, source), 12s));
  }
  EXPECT_TRUE(root_answers(port));

  // The service hangs up on every stalled client (reading one now would
  // un-stall it, so first wait for the service to say so).
  EXPECT_TRUE(poll_until([&] { return count(service.output(), "; dropping it") >= STALLED; }, 20s));
  for (auto& conn : stalled) {
    conn->read(10s);
    EXPECT_TRUE(conn->closed());
  }
  // Each one once: its oldest message waited too long, or its queue filled up.
  EXPECT_EQ(count(service.output(), "; dropping it"), static_cast<std::size_t>(STALLED));
  EXPECT_TRUE(receives_broadcast_for(watcher, submit(port, source), 5s));
  EXPECT_LT(growth(service, baseline), 128u << 20);
  EXPECT_TRUE(service.running());
}

TEST_F(HostileClientAbuseTest, ProgressReachesAWatchedClientBesideStalledAndFloodingOnes) {
  ServiceProcess service(
      home.path(), with_env({{"FFMPEG_PATH", "/usr/bin/ffmpeg"}, {"FFPROBE_PATH", "/usr/bin/ffprobe"}}));
  const int port = service.port();
  // Long enough that even a fast machine reports several percents (twice a
  // second) while it encodes.
  const fs::path clip = home.path() / "clip.mp4";
  ASSERT_EQ(std::system(
                ("/usr/bin/ffmpeg -v error -y -f lavfi -i testsrc=size=1920x1080:rate=25 -t 30 -c:v libx264 "
                 "-preset ultrafast -pix_fmt yuv420p '" +
                 clip.string() + "'")
                    .c_str()),
            0);
  // A client that never reads, and one that asks for the queue over and over
  // without reading the answers.
  const auto stalled = stalled_websocket(port);
  WsClient flooder(port);
  ASSERT_TRUE(flooder.receive());
  flooder.stop_reading();
  std::atomic<bool> flooding = true;
  std::thread flood([&] {
    try {
      for (int i = 0; i < 5000 && flooding; ++i) flooder.send(R"({"type": "get_queue"})");
    } catch (const std::exception&) {
      // dropped by the service
    }
  });
  WsClient watcher(port);
  ASSERT_TRUE(watcher.receive());

  const std::string id = submit(port, clip);
  using Clock = std::chrono::steady_clock;
  std::optional<Clock::time_point> last;
  Clock::duration largest{};
  int percents = 0;
  while (auto message = watcher.receive(30s)) {
    if ((*message)["jobId"] != id) continue;
    const auto type = (*message)["type"];
    if (type == "complete" || type == "error") break;
    if ((*message)["status"] != "transcoding") continue;
    const int progress = (*message)["progress"].get<int>();
    if (progress <= 0 || progress >= 100) continue;  // the encode itself, after detection
    const auto now = Clock::now();
    if (last) largest = std::max(largest, now - *last);
    last = now;
    ++percents;
  }
  flooding = false;
  flood.join();
  const auto largest_ms = std::chrono::duration_cast<std::chrono::milliseconds>(largest).count();
  std::cout << "largest gap between progress messages: " << largest_ms << " ms over " << percents
            << " messages\n";
  EXPECT_GE(percents, 5);
  // Nothing waits on the stalled clients: far below one send deadline (5 s).
  EXPECT_LT(largest_ms, 4000);
  EXPECT_TRUE(service.running());
}

}  // namespace
}  // namespace vexmoor::testing
