// Soak: many short jobs through the real service executable, against the
// stand-in media service (tests/peers), with four WebSocket clients reading
// every message (one of them reconnecting every few seconds). The service's
// resident memory, open descriptors and child processes are read from /proc
// after the first few jobs, at half way, at the end and after DELETE
// /queue/completed; the queue is let run empty before each reading so they
// compare like with like. Growth from half way to the end must stay small.
//
// Usage: soak_bench [JOBS]   (default 1000)
#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include <spdlog/sinks/null_sink.h>

#include "bench_support.hpp"
#include "common/log.hpp"
#include "support/http_client.hpp"
#include "support/media_peer.hpp"
#include "support/service_process.hpp"
#include "support/temp_env.hpp"
#include "support/ws_client.hpp"

using namespace vexmoor;
using bench::Clock;
namespace fs = std::filesystem;

namespace {

constexpr int BATCH = 10;                // jobs per submission
// With batches of 10, the next one goes in once four or fewer jobs are unfinished, so the worker
// still has something to do while it is submitted.
constexpr int REFILL_BELOW = BATCH / 2;  // unfinished jobs left when the next batch goes in
constexpr int WATCHERS = 4;
constexpr auto RECONNECT_EVERY = std::chrono::seconds(3);
// Pause between the last job's end and a reading, so that what the service winds down after a job
// is less likely to be counted.
constexpr auto SETTLE = std::chrono::milliseconds(1500);
constexpr auto JOB_TIMEOUT = std::chrono::seconds(120);

// One row of the final table. rss_mib stays -1 when no VmRSS line was found.
struct Reading {
  const char* point;
  int jobs;
  double rss_mib;
  int fds;
  int children;
};

// Takes a reading of the process from /proc. Listing its fd directory throws if the process is
// gone, which ends the benchmark through main's catch block.
Reading read_process(pid_t pid, const char* point, int jobs) {
  Reading r{point, jobs, -1, 0, 0};
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0) r.rss_mib = std::stod(line.substr(6)) / 1024.0;  // given in kB
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
    ++r.fds;
  // Children, zombies included: field 4 of /proc/N/stat, after the name in parentheses.
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    // Only the all-digit names under /proc are processes.
    const std::string name = entry.path().filename().string();
    if (name.empty() ||
        !std::all_of(name.begin(), name.end(), [](unsigned char c) { return std::isdigit(c); }))
      continue;
    std::ifstream stat(entry.path() / "stat");
    std::string text;
    std::getline(stat, text);
    // A process name may itself contain spaces and parentheses, so the fields are counted from the
    // last one. In "123 (a) b) S 45", the text after it is " S 45", giving state S and parent 45.
    const auto close = text.rfind(')');
    // Also skips a process that ended between the listing and the open, since its text is then
    // empty.
    if (close == std::string::npos) continue;
    char state = 0;
    int parent = 0;
    if (std::sscanf(text.c_str() + close + 1, " %c %d", &state, &parent) == 2 && parent == pid) ++r.children;
  }
  return r;
}

// A client that takes every message; a reconnecting one replaces its
// connection every few seconds (dropping it without a closing handshake).
class Watcher {
 public:
  Watcher(int port, bool reconnecting) : port_(port), reconnecting_(reconnecting) {
    // Started in the constructor body, when every member that run() uses has been initialised.
    thread_ = std::thread([this] { run(); });
  }
  ~Watcher() {
    // The flag has to be set before the join, because run() only returns after seeing it.
    stop_ = true;
    thread_.join();
  }
  long messages() const { return messages_; }
  int reconnects() const { return reconnects_; }
  int dropped() const { return dropped_; }

 private:
  // Keeps trying until a connection is made, so run() always has a client to read from.
  std::unique_ptr<testing::WsClient> connect() {
    while (true) {
      try {
        return std::make_unique<testing::WsClient>(port_);
      } catch (const std::exception& e) {
        std::fprintf(stderr, "WebSocket connection refused, retrying: %s\n", e.what());
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    }
  }

  // Body of the watcher's thread. Messages are taken as long as they come. Only after 100 ms
  // without one does it look at whether the connection closed or is due for replacement, so a
  // steady stream can put off a reconnect beyond the 3 seconds.
  void run() {
    auto ws = connect();
    auto since = Clock::now();
    while (!stop_) {
      // The short timeout also bounds how long a quiet connection can delay noticing stop_.
      if (ws->receive_text(std::chrono::milliseconds(100))) {
        ++messages_;
        continue;
      }
      const bool closed = ws->wait_closed(std::chrono::milliseconds(0)).has_value();
      if (closed) ++dropped_;  // the service gave up on a client that reads everything
      if (closed || (reconnecting_ && Clock::now() - since > RECONNECT_EVERY)) {
        // The old connection goes first, so a watcher never holds two at once and adds at most one
        // descriptor to the service's count.
        ws.reset();
        ws = connect();
        since = Clock::now();
        // A replacement after the service closed the connection is counted in dropped_ instead, so
        // the two figures do not overlap.
        if (!closed) ++reconnects_;
      }
    }
  }

  int port_;
  bool reconnecting_;
  // Atomic because the main thread sets the flag and reads the counters while the watcher's thread
  // is running.
  std::atomic<bool> stop_{false};
  std::atomic<long> messages_{0};
  std::atomic<int> reconnects_{0};
  std::atomic<int> dropped_{0};
  std::thread thread_;
};

// Looks only at the folder's top level. A folder that cannot be opened counts as 0.
int count_working_files(const fs::path& dir) {
  int n = 0;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find("_transcoded.") != std::string::npos || name.find("_thumb.") != std::string::npos) ++n;
  }
  return n;
}

}  // namespace

// Exits with 0 when every check holds, 1 when at least one fails and 2 when an exception stopped
// the run.
int main(int argc, char** argv) try {
  // At least two jobs, so that the middle checkpoint, jobs / 2, is never 0.
  const int jobs = argc > 1 ? std::max(2, std::atoi(argv[1])) : 1000;
  // 1000 jobs give 100, cut to 20; 50 jobs give 5; 2 jobs give 0, raised to 1. The checkpoints
  // therefore never decrease: 20, 500 and 1000 by default.
  const int first_point = std::clamp(jobs / 10, 1, 20);
  const int checkpoints[] = {first_point, jobs / 2, jobs};
  const char* names[] = {"start", "middle", "end"};

  logging::install_sinks({std::make_shared<spdlog::sinks::null_sink_mt>()});
  testing::TempDir work;
  const fs::path home = work.path() / "home";
  fs::create_directories(home);
  const std::string clip = (work.path() / "clip.mp4").string();
  // clang-format off
  bench::run_direct({"/usr/bin/ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc=size=64x64:rate=25",
                     "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000", "-t", "0.2",
                     "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac", clip});
  // clang-format on

  testing::MediaPeer peer;
  testing::ServiceProcess::Options options;
  options.env = {{"FFMPEG_PATH", "/usr/bin/ffmpeg"},
                 {"FFPROBE_PATH", "/usr/bin/ffprobe"},
                 {"API_URL", peer.api_url()},
                 {"AUTH_TOKEN", peer.token()}};
  testing::ServiceProcess service(home, options);
  const int port = service.port();

  std::vector<std::unique_ptr<Watcher>> watchers;
  // The last watcher is the one that reconnects.
  for (int i = 0; i < WATCHERS; ++i) watchers.push_back(std::make_unique<Watcher>(port, i == WATCHERS - 1));

  const std::string body = nlohmann::ordered_json{{"file_path", clip}, {"playlist_id", "soak"}}.dump();
  const testing::Headers json_type = {{"Content-Type", "application/json"}};
  std::deque<std::string> unfinished;  // in submission order, which the one worker follows
  int submitted = 0;
  int finished = 0;
  int failed = 0;
  std::vector<Reading> readings;
  const auto start = Clock::now();
  double busy_seconds = 0;  // excludes the settling before each reading
  // When the job now at the front of unfinished got there; JOB_TIMEOUT is measured from this
  // point.
  auto front_since = Clock::now();

  for (int point = 0; point < 3; ++point) {
    const int target = checkpoints[point];
    const auto leg_start = Clock::now();
    while (finished < target) {
      // Nothing beyond the target is submitted, so finished can reach it only when unfinished is
      // empty. This is what leaves the queue idle for the reading.
      if (static_cast<int>(unfinished.size()) < REFILL_BELOW && submitted < target) {
        // The front job's time must not include the settling pause and the reading that came
        // before it.
        if (unfinished.empty()) front_since = Clock::now();
        // The last batch of a leg may be smaller: with 25 jobs the first target is 2, so only 2 go
        // in.
        for (int n = std::min(BATCH, target - submitted); n > 0; --n) {
          auto reply = testing::http_request(port, "POST", "/transcode", json_type, body);
          if (reply.status != 200) throw std::runtime_error("POST /transcode answered " + reply.body);
          unfinished.push_back(reply.json().at("job_id").get<std::string>());
          ++submitted;
        }
      }
      // Polling the oldest job is enough, as the others finish after it.
      auto reply = testing::http_request(port, "GET", "/job/" + unfinished.front());
      // An answer other than 200 becomes "missing", which ends the wait for this job and counts as
      // a failure.
      const std::string status = reply.status == 200 ? reply.json().value("status", "") : "missing";
      if (status == "complete" || status == "error" || status == "cancelled" || status == "missing") {
        // The increment runs only for jobs that did not complete, and only the first of them is
        // printed.
        if (status != "complete" && failed++ == 0)
          std::fprintf(stderr, "job %s ended %s: %s\n", unfinished.front().c_str(), status.c_str(),
                       reply.body.c_str());
        unfinished.pop_front();
        ++finished;
        front_since = Clock::now();
        // Looks at the next job at once, since it may have finished in the meantime.
        continue;
      }
      if (Clock::now() - front_since > JOB_TIMEOUT)
        throw std::runtime_error("job " + unfinished.front() + " did not finish within 120 s: " + reply.body);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    busy_seconds += bench::seconds_since(leg_start);
    std::this_thread::sleep_for(SETTLE);
    readings.push_back(read_process(service.pid(), names[point], finished));
    std::fprintf(stderr, "%s: %d jobs done\n", names[point], finished);
  }
  const double total_seconds = bench::seconds_since(start);

  auto cleared = testing::http_request(port, "DELETE", "/queue/completed");
  // -1 stands for a failed request or an absent count. It can never equal jobs, so the check below
  // reports it.
  const long cleared_count = cleared.status == 200 ? cleared.json().value("cleared", -1L) : -1L;
  std::this_thread::sleep_for(SETTLE);
  readings.push_back(read_process(service.pid(), "cleared", finished));
  const int left_files = count_working_files(home);

  long messages = 0;
  int reconnects = 0;
  int dropped = 0;
  // Counters are read while the watchers still run, before clear() joins their threads.
  for (const auto& w : watchers) {
    messages += w->messages();
    reconnects += w->reconnects();
    dropped += w->dropped();
  }
  watchers.clear();
  int confirmed = 0;
  for (const auto& asset : peer.assets()) confirmed += asset.confirmed ? 1 : 0;

  std::printf("%-8s %6s %9s %5s %9s\n", "point", "jobs", "RSS MiB", "FDs", "children");
  for (const auto& r : readings)
    std::printf("%-8s %6d %9.1f %5d %9d\n", r.point, r.jobs, r.rss_mib, r.fds, r.children);
  std::printf(
      "%d jobs in %.1f s (%.1f s with the queue busy): %.2f jobs/s; %d failed; %d of %d uploads confirmed\n",
      jobs, total_seconds, busy_seconds, jobs / busy_seconds, failed, confirmed, 3 * jobs);
  std::printf("WebSocket: %d clients took %ld messages, %d reconnects, %d dropped by the service\n", WATCHERS,
              messages, reconnects, dropped);
  std::printf("DELETE /queue/completed cleared %ld jobs; working files left: %d\n", cleared_count,
              left_files);

  // The readings are start, middle, end and cleared, in that order. Only middle and end are
  // compared, so growth during warm-up does not count.
  const Reading& middle = readings[1];
  const Reading& end = readings[2];
  std::vector<std::string> faults;
  // Allows a quarter more plus 10 MiB: from 100 MiB at half way, up to 135 MiB at the end. The
  // fixed part keeps small processes from failing over a few MiB.
  if (end.rss_mib > middle.rss_mib * 1.25 + 10)
    faults.push_back("resident memory grew from " + std::to_string(middle.rss_mib) + " to " +
                     std::to_string(end.rss_mib) + " MiB");
  if (end.fds > middle.fds + 5)
    faults.push_back("descriptors grew from " + std::to_string(middle.fds) + " to " +
                     std::to_string(end.fds));
  if (end.children > 0)
    faults.push_back(std::to_string(end.children) + " child processes left with the queue idle");
  if (failed > 0) faults.push_back(std::to_string(failed) + " jobs did not complete");
  if (dropped > 0) faults.push_back(std::to_string(dropped) + " reading WebSocket clients dropped");
  // Every job should have been in a state that the DELETE clears, so any other number, lower or
  // higher, is a fault.
  if (cleared_count != jobs)
    faults.push_back("DELETE /queue/completed cleared " + std::to_string(cleared_count));
  if (left_files > 0) faults.push_back(std::to_string(left_files) + " working files left after clearing");
  if (faults.empty()) {
    std::printf("PASS: end RSS %.1f <= %.1f MiB, end FDs %d <= %d\n", end.rss_mib, middle.rss_mib * 1.25 + 10,
                end.fds, middle.fds + 5);
    return 0;
  }
  std::printf("FAIL:");
  for (const auto& f : faults) std::printf(" %s;", f.c_str());
  std::printf("\n");
  std::fflush(stdout);
  if (failed > 0) {
    const std::string output = service.output();
    // Prints the last 6000 bytes. The min keeps the start offset at 0 when the output is shorter.
    std::fprintf(stderr, "service output (end):\n%s\n",
                 output.substr(output.size() - std::min<std::size_t>(output.size(), 6000)).c_str());
  }
  return 1;
} catch (const std::exception& e) {
  std::fprintf(stderr, "soak_bench: %s\n", e.what());
  return 2;
}
