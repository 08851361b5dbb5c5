/*
 * Runs the Node.js peer as a child process and turns calls from tests into JSON requests on its
 * control port. The constructor spawns the child, reads one ready line from its standard output
 * and takes the URLs and ports from it; the control methods depend on that port. Setters and fault
 * methods post small JSON rules through admin(), and the query methods convert its JSON answers
 * into plain structs. The peer holds the settings, logs and assets, so each query fetches them
 * afresh. stop() ends the child and removes the log folder, both on destruction and when startup
 * fails.
 */
#include "support/media_peer.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/http_client.hpp"

extern char** environ;

namespace vexmoor::testing {
namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

// The timeout message in the constructor spells out 30 s, so change the two together.
constexpr auto kStartTimeout = std::chrono::seconds(30);

// Without the build's source path, the folder is derived from this source file:
// tests/support/media_peer.cpp goes up two levels to tests, then down to tests/peers. If the
// compiler was given a relative path, the result depends on the working directory.
fs::path peers_dir() {
#ifdef VEXMOOR_SOURCE_DIR
  return fs::path(VEXMOOR_SOURCE_DIR) / "tests" / "peers";
#else
  return fs::path(__FILE__).parent_path().parent_path() / "peers";
#endif
}

// A file that cannot be opened gives an empty string, not an error.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// A key that is absent, null or not a string gives an empty string, so callers cannot tell these
// cases apart. Use optional_text() where the difference matters.
std::string text(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

// Null counts as absent. A number of another type is converted, so 2.7 read as an int gives 2.
template <typename T>
std::optional<T> optional_number(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_number()) return std::nullopt;
  return it->get<T>();
}

std::optional<std::string> optional_text(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// A value that is not a string is kept as its JSON text, so an array of two values appears as
// ["a","b"].
std::map<std::string, std::string> header_map(const json& j) {
  std::map<std::string, std::string> out;
  auto it = j.find("headers");
  if (it == j.end() || !it->is_object()) return out;
  for (const auto& [name, value] : it->items())
    out[name] = value.is_string() ? value.get<std::string>() : value.dump();
  return out;
}

// These strings go into the rule sent to the peer, so they are part of the control protocol. The
// switch has no default, which lets the compiler warn when a new kind is not handled; the return
// after it covers values outside the enum.
const char* kind_name(MediaPeer::Fault::Kind kind) {
  using Kind = MediaPeer::Fault::Kind;
  switch (kind) {
    case Kind::status:
      return "status";
    case Kind::status_after_store:
      return "status_after_store";
    case Kind::etag_in_body:
      return "etag_in_body";
    case Kind::no_etag:
      return "no_etag";
    case Kind::cut:
      return "cut";
    case Kind::stall:
      return "stall";
    case Kind::delay:
      return "delay";
    case Kind::flip:
      return "flip";
  }
  return "status";
}

MediaPeer::Fault make_fault(MediaPeer::Fault::Kind kind, int times) {
  MediaPeer::Fault fault;
  fault.kind = kind;
  fault.times = times;
  return fault;
}

// Missing numbers become 0 and missing texts empty. Only part_number stays optional, which keeps a
// single PUT distinct from a part.
MediaPeer::ProxyRequest to_proxy_request(const json& j) {
  MediaPeer::ProxyRequest r;
  r.seq = optional_number<int>(j, "seq").value_or(0);
  r.method = text(j, "method");
  r.path = text(j, "path");
  r.key = text(j, "key");
  r.part_number = optional_number<int>(j, "part_number");
  r.upload_id = text(j, "upload_id");
  r.headers = header_map(j);
  r.received_ms = optional_number<double>(j, "received_at_ms").value_or(0);
  r.completed_ms = optional_number<double>(j, "completed_at_ms").value_or(0);
  r.status = optional_number<int>(j, "status").value_or(0);
  r.etag = text(j, "etag");
  r.fault = text(j, "fault");
  r.outcome = text(j, "outcome");
  r.bytes_received = optional_number<std::uint64_t>(j, "bytes_received").value_or(0);
  r.in_flight = optional_number<int>(j, "in_flight").value_or(0);
  return r;
}

// at() throws when the answer has no "requests" key, so a malformed answer does not pass for an
// empty log.
std::vector<MediaPeer::ProxyRequest> to_proxy_requests(const json& answer) {
  std::vector<MediaPeer::ProxyRequest> out;
  for (const auto& entry : answer.at("requests")) out.push_back(to_proxy_request(entry));
  return out;
}

MediaPeer::Asset to_asset(const json& j) {
  MediaPeer::Asset a;
  a.asset_id = text(j, "asset_id");
  a.task_id = text(j, "task_id");
  a.category = text(j, "category");
  a.file_name = text(j, "file_name");
  a.file_size = optional_number<std::uint64_t>(j, "file_size").value_or(0);
  a.content_type = text(j, "content_type");
  a.s3_key = text(j, "s3_key");
  a.strategy = text(j, "strategy");
  a.part_count = optional_number<int>(j, "part_count").value_or(0);
  // value() falls back only when the key is absent; a value of the wrong type throws, unlike with
  // the helpers above.
  a.confirmed = j.value("confirmed", false);
  a.project_id = optional_text(j, "project_id");
  a.playlist_id = optional_text(j, "playlist_id");
  a.width = optional_number<std::int64_t>(j, "width");
  a.height = optional_number<std::int64_t>(j, "height");
  a.duration = optional_number<double>(j, "duration");
  // The default is a null JSON value, so a missing key and an explicit null look the same.
  a.meta_data = j.value("meta_data", json());
  return a;
}

}  // namespace

MediaPeer::Fault MediaPeer::Fault::answer(int status, int times) {
  Fault fault = make_fault(Kind::status, times);
  fault.status = status;
  return fault;
}
MediaPeer::Fault MediaPeer::Fault::stored_then(int status, int times) {
  Fault fault = make_fault(Kind::status_after_store, times);
  fault.status = status;
  return fault;
}
MediaPeer::Fault MediaPeer::Fault::etag_in_json(int times) {
  return make_fault(Kind::etag_in_body, times);
}
MediaPeer::Fault MediaPeer::Fault::without_etag(int times) {
  return make_fault(Kind::no_etag, times);
}
MediaPeer::Fault MediaPeer::Fault::cut_after(std::uint64_t bytes, int times) {
  Fault fault = make_fault(Kind::cut, times);
  fault.after_bytes = bytes;
  return fault;
}
MediaPeer::Fault MediaPeer::Fault::stalled(int times) {
  return make_fault(Kind::stall, times);
}
MediaPeer::Fault MediaPeer::Fault::delayed(int ms, int times) {
  Fault fault = make_fault(Kind::delay, times);
  fault.delay_ms = ms;
  return fault;
}
MediaPeer::Fault MediaPeer::Fault::flipped(int times) {
  return make_fault(Kind::flip, times);
}

// Checks the script and its packages first, so a missing setup is reported before anything is
// spawned. Once the spawn has been tried, failures call stop() before throwing, because C++ does
// not run the destructor of an object whose constructor throws.
MediaPeer::MediaPeer(Options options) : token_(options.token) {
  const fs::path dir = peers_dir();
  const fs::path script = dir / "media_peer.js";
  if (!fs::exists(script)) throw std::runtime_error("media peer script not found: " + script.string());
  if (!fs::exists(dir / "node_modules" / "s3rver") ||
      !fs::exists(dir / "node_modules" / "@aws-sdk" / "client-s3")) {
    throw std::runtime_error("the test peers' Node.js packages are missing in " +
                             (dir / "node_modules").string() + ": run scripts/setup-test-peers.sh");
  }

  std::string pattern = (fs::temp_directory_path() / "media-peer-log-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so pattern holds the real folder name afterwards.
  if (::mkdtemp(pattern.data()) == nullptr)
    throw std::runtime_error("cannot create a folder for the media peer's log");
  work_dir_ = pattern;
  const fs::path log = work_dir_ / "stderr.txt";

  // Close-on-exec keeps our pipe ends out of other children, so standard
  // input reaches end-of-file as soon as this process lets go of it.
  int in_pipe[2];
  int out_pipe[2];
  if (::pipe2(in_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
    ::close(in_pipe[0]);
    ::close(in_pipe[1]);
    throw std::runtime_error("pipe failed");
  }

  const char* node_env = std::getenv("VEXMOOR_NODE");
  // An empty VEXMOOR_NODE counts as unset.
  std::string node = node_env != nullptr && *node_env != '\0' ? node_env : "node";
  std::vector<std::string> args = {node, script.string(), "--token", options.token};
  if (options.https) args.emplace_back("--https");
  if (options.https_storage) args.emplace_back("--https-storage");
  if (options.multipart_threshold) {
    args.emplace_back("--threshold");
    args.push_back(std::to_string(*options.multipart_threshold));
  }
  // argv points into the strings of args, so args must not grow or change between here and the
  // spawn.
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // dup2 clears close-on-exec on the copies, so the child keeps descriptors 0 and 1 while the
  // original pipe ends close at exec. Standard error goes to a file, so the parent has no second
  // pipe to drain.
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // posix_spawnp searches PATH when the name has no slash, and it returns the error number instead
  // of setting errno.
  int rc = ::posix_spawnp(&pid_, node.c_str(), &actions, nullptr, argv.data(), environ);
  // The child's pipe ends are closed next. If this process kept the write end of the output pipe,
  // read() would never see end-of-file when the peer dies during startup.
  posix_spawn_file_actions_destroy(&actions);
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  stdin_fd_ = in_pipe[1];
  stdout_fd_ = out_pipe[0];
  if (rc != 0) {
    // The pid is not meaningful after a failed spawn. With -1, stop() signals nothing and just
    // closes the pipes and removes the folder.
    pid_ = -1;
    stop();
    throw std::runtime_error("cannot start '" + node +
                             "' (Node.js 20 or later must be on PATH, or set VEXMOOR_NODE)");
  }

  // Wait for the one JSON line that says every port listens.
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
  // The message must be built before stop(), which deletes the log that error_output() reads. This
  // lambda always throws, so the code after each call can assume the check passed.
  auto fail = [&](const std::string& why) {
    std::string message = "media peer " + why + "\nstdout: " + line + "\nstderr:\n" + error_output();
    stop();
    throw std::runtime_error(message);
  };
  while (true) {
    // Recomputed on every pass, so interrupted polls and partial lines do not extend the total
    // wait.
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) fail("did not report ready within 30 s");
    pollfd pfd{stdout_fd_, POLLIN, 0};
    int ready = ::poll(&pfd, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    // A poll timeout is not reported here; the next pass finds no time left and fails there.
    if (ready <= 0) continue;
    char buffer[4096];
    ssize_t n = ::read(stdout_fd_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    // Zero means end-of-file: the child closed its output, normally by exiting.
    if (n <= 0) fail("exited before it was ready");
    line.append(buffer, static_cast<std::size_t>(n));
    // The line may arrive in several pieces, so nothing is parsed until the newline is there.
    // Bytes after it are ignored.
    auto newline = line.find('\n');
    if (newline == std::string::npos) continue;
    // The false argument turns off parse exceptions; bad input gives a discarded value, which the
    // next line reports along with the peer's output.
    info_ = json::parse(line.substr(0, newline), nullptr, false);
    if (info_.is_discarded() || !info_.value("ready", false)) fail("failed to start");
    break;
  }

  api_url_ = text(info_, "api_url");
  proxy_url_ = text(info_, "proxy_url");
  storage_url_ = text(info_, "storage_url");
  api_port_ = info_.value("api_port", 0);
  proxy_port_ = info_.value("proxy_port", 0);
  admin_port_ = info_.value("admin_port", 0);
  // An absent or null path leaves the optional empty.
  if (auto ca = optional_text(info_, "ca_file")) ca_file_ = *ca;
  if (auto ca = optional_text(info_, "other_ca_file")) other_ca_file_ = *ca;
}

MediaPeer::~MediaPeer() {
  stop();
}

// Can run on a partly started object and more than once, since each resource is checked before use
// and the descriptors and pid are reset to -1. Standard input closes first, then SIGTERM asks for
// an orderly exit.
void MediaPeer::stop() {
  if (stdin_fd_ >= 0) ::close(stdin_fd_);
  stdin_fd_ = -1;
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    int status = 0;
    pid_t r = 0;
    // waitpid with WNOHANG returns 0 while the child still runs, its pid once it has been reaped
    // and -1 on error. It is polled every 10 ms for up to 10 s.
    while ((r = ::waitpid(pid_, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Still 0 means the child outlived the deadline. After SIGKILL the wait blocks, so no zombie
    // is left.
    if (r == 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
    pid_ = -1;
  }
  if (stdout_fd_ >= 0) ::close(stdout_fd_);
  stdout_fd_ = -1;
  if (!work_dir_.empty()) {
    // The error_code form keeps a failed removal from throwing, which matters because the
    // destructor comes through here.
    std::error_code ec;
    fs::remove_all(work_dir_, ec);
  }
}

std::string MediaPeer::error_output() const {
  return read_text(work_dir_ / "stderr.txt");
}

// A null body sends no payload and no Content-Type. Besides a status other than 200, connection
// failures and an answer that is not JSON also throw, so callers never have to check a result
// code. It is const because it changes no member, though the call may well change the peer.
json MediaPeer::admin(const std::string& method, const std::string& target, const json& body) const {
  Headers headers;
  std::string payload;
  if (!body.is_null()) {
    headers.emplace_back("Content-Type", "application/json");
    payload = body.dump();
  }
  HttpResult result = http_request(admin_port_, method, target, headers, payload);
  if (result.status != 200) {
    throw std::runtime_error("media peer " + method + " " + target + " answered " +
                             std::to_string(result.status) + ": " + result.body);
  }
  return json::parse(result.body);
}

void MediaPeer::set_token(const std::string& token) {
  // admin() throws on refusal, so token_ changes only once the peer has accepted the new value.
  admin("POST", "/config", {{"token", token}});
  token_ = token;
}

void MediaPeer::set_multipart_threshold(std::uint64_t bytes) {
  admin("POST", "/config", {{"multipart_threshold", bytes}});
}

void MediaPeer::set_single_strategy(const std::optional<std::string>& name) {
  // nullopt is sent as an explicit null; the key itself stays in the request.
  admin("POST", "/config", {{"single_strategy", name ? json(*name) : json(nullptr)}});
}

void MediaPeer::set_extra_parts(int count) {
  admin("POST", "/config", {{"extra_parts", count}});
}

void MediaPeer::set_reverse_parts(bool reverse) {
  admin("POST", "/config", {{"reverse_parts", reverse}});
}

// The target is a part number, "single" or "any". Fields beyond the common three are added only
// for the kinds that use them: add_part_fault(3, Fault::answer(503, 2)) posts
// {"part":3,"kind":"status","times":2,"status":503}.
void MediaPeer::add_fault(const json& target, const Fault& fault) {
  json rule = {{"part", target}, {"kind", kind_name(fault.kind)}, {"times", fault.times}};
  switch (fault.kind) {
    case Fault::Kind::status:
    case Fault::Kind::status_after_store:
      rule["status"] = fault.status;
      if (fault.body) rule["body"] = *fault.body;
      break;
    case Fault::Kind::cut:
      rule["after_bytes"] = fault.after_bytes;
      break;
    case Fault::Kind::delay:
      rule["ms"] = fault.delay_ms;
      break;
    default:
      break;
  }
  admin("POST", "/faults", rule);
}

void MediaPeer::add_part_fault(int part_number, const Fault& fault) {
  add_fault(part_number, fault);
}
void MediaPeer::add_single_fault(const Fault& fault) {
  add_fault("single", fault);
}
void MediaPeer::add_fault_any(const Fault& fault) {
  add_fault("any", fault);
}
void MediaPeer::clear_faults() {
  admin("DELETE", "/faults");
}

// "set" and "remove" are sent even when empty, while status and body appear only when given, so an
// empty body text stays distinct from no body.
void MediaPeer::override_answer(const std::string& endpoint, std::optional<int> status,
                                std::optional<std::string> body, const json& set,
                                const std::vector<std::string>& remove, int times) {
  json rule = {{"endpoint", endpoint}, {"times", times}, {"set", set}, {"remove", remove}};
  if (status) rule["status"] = *status;
  if (body) rule["body"] = *body;
  admin("POST", "/overrides", rule);
}

// Uses the same control path as override_answer(), with "stall" in place of the answer fields.
void MediaPeer::stall_answer(const std::string& endpoint, int times) {
  admin("POST", "/overrides", {{"endpoint", endpoint}, {"times", times}, {"stall", true}});
}

void MediaPeer::clear_overrides() {
  admin("DELETE", "/overrides");
}

std::vector<MediaPeer::ProxyRequest> MediaPeer::proxy_requests() const {
  return to_proxy_requests(admin("GET", "/proxy/requests"));
}

std::vector<MediaPeer::ProxyRequest> MediaPeer::part_requests(int part_number) const {
  return to_proxy_requests(admin("GET", "/proxy/requests?part=" + std::to_string(part_number)));
}

std::vector<MediaPeer::ProxyRequest> MediaPeer::single_requests() const {
  return to_proxy_requests(admin("GET", "/proxy/requests?part=single"));
}

std::vector<MediaPeer::MediaRequest> MediaPeer::media_requests(const std::string& endpoint) const {
  std::vector<MediaRequest> out;
  // The endpoint goes into the query without escaping, so pass only plain names.
  const std::string target = endpoint.empty() ? "/media/requests" : "/media/requests?endpoint=" + endpoint;
  // The answer needs a name: looping directly over admin(...).at("requests") would leave a
  // reference into a temporary that is already destroyed in C++ before C++23.
  const json answer = admin("GET", target);
  for (const auto& entry : answer.at("requests")) {
    MediaRequest r;
    r.method = text(entry, "method");
    r.path = text(entry, "path");
    r.headers = header_map(entry);
    r.body = text(entry, "body");
    r.status = optional_number<int>(entry, "status").value_or(0);
    r.answer = text(entry, "answer");
    r.received_ms = optional_number<double>(entry, "received_at_ms").value_or(0);
    out.push_back(std::move(r));
  }
  return out;
}

void MediaPeer::clear_requests() {
  admin("DELETE", "/requests");
}

std::vector<MediaPeer::Asset> MediaPeer::assets() const {
  std::vector<Asset> out;
  const json answer = admin("GET", "/assets");
  for (const auto& entry : answer.at("assets")) out.push_back(to_asset(entry));
  return out;
}

// Fetches the whole list on each call and returns a copy of the first match, so the result does
// not follow later changes; ask again after a confirm.
std::optional<MediaPeer::Asset> MediaPeer::asset(const std::string& asset_id) const {
  for (auto& a : assets()) {
    if (a.asset_id == asset_id) return a;
  }
  return std::nullopt;
}

std::vector<MediaPeer::Task> MediaPeer::tasks() const {
  std::vector<Task> out;
  const json answer = admin("GET", "/tasks");
  for (const auto& entry : answer.at("tasks")) {
    Task task;
    task.task_id = text(entry, "task_id");
    // A task without the key gets an empty list, but an id that is not a string throws.
    for (const auto& id : entry.value("asset_ids", json::array()))
      task.asset_ids.push_back(id.get<std::string>());
    out.push_back(std::move(task));
  }
  return out;
}

// The peer does the comparison, so the file must be readable by that process, and the absolute
// path makes the request independent of its working directory. A missing object and an empty one
// both show size 0; stored_exists tells them apart.
MediaPeer::ObjectCheck MediaPeer::compare_object(const std::string& asset_id, const fs::path& file) const {
  json answer = admin("POST", "/compare", {{"asset_id", asset_id}, {"file", fs::absolute(file).string()}});
  ObjectCheck check;
  check.identical = answer.value("identical", false);
  const json& stored = answer.at("stored");
  const json& local = answer.at("local");
  check.stored_exists = stored.value("exists", false);
  check.stored_size = optional_number<std::uint64_t>(stored, "size").value_or(0);
  check.local_size = optional_number<std::uint64_t>(local, "size").value_or(0);
  check.stored_sha256 = text(stored, "sha256");
  check.local_sha256 = text(local, "sha256");
  return check;
}

void MediaPeer::reset() {
  admin("POST", "/reset");
  // The start token comes from the ready line, because set_token() may have replaced token_ since
  // then.
  token_ = text(info_, "token");
}

}  // namespace vexmoor::testing
