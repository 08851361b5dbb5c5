#pragma once
// The job worker end to end: the real service, the system FFmpeg (or a
// stand-in), the stand-in media service and object storage, and WebSocket
// clients watching every change. Shared by the worker test programs.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <map>
#include <regex>
#include <set>

#include "support/http_client.hpp"
#include "support/media_peer.hpp"
#include "support/service_process.hpp"
#include "support/temp_env.hpp"
#include "support/ws_client.hpp"
#include "transcoder/fake_ffmpeg.hpp"
#include "transcoder/process.hpp"
#include "transcoder/transcoder_test_support.hpp"

namespace vexmoor::testing {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using transcoder::test::FakeFfmpeg;
using transcoder::test::SYSTEM_FFMPEG;
using transcoder::test::SYSTEM_FFPROBE;

// What a job that a stopped service left running says once the service is back.
inline constexpr const char* INTERRUPTED = "Interrupted: the service stopped while this job was running";

// Makes a clip with the system FFmpeg.
inline void make_clip(const fs::path& path, const std::vector<std::string>& output_options,
                      const std::string& size = "320x240", int seconds = 1) {
  // Two generated inputs, a test picture and a tone, neither of which ends by itself. The -t after
  // them applies to the output and sets the clip's length.
  std::vector<std::string> argv{SYSTEM_FFMPEG, "-v",
                                "error",       "-y",
                                "-f",          "lavfi",
                                "-i",          "testsrc=size=" + size + ":rate=25",
                                "-f",          "lavfi",
                                "-i",          "sine",
                                "-t",          std::to_string(seconds)};
  argv.insert(argv.end(), output_options.begin(), output_options.end());
  argv.push_back(path.string());
  const auto made = transcoder::test::run_on_loop([&](asio::io_context& io) {
    transcoder::ProcessOptions options;
    options.argv = argv;
    return transcoder::run_process(io, std::move(options));
  });
  // Throwing ends the test at once, rather than letting it go on with a clip that is missing or
  // broken.
  if (made.exit_code != 0) throw std::runtime_error("cannot make clip: " + made.stderr_text);
}

class JobWorkerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { peer_ = new MediaPeer(); }
  static void TearDownTestSuite() {
    delete peer_;
    peer_ = nullptr;
  }
  void SetUp() override { peer().reset(); }

  MediaPeer& peer() { return *peer_; }

  // Starts the service on the real FFmpeg and the stand-in media service;
  // `base` carries process limits, `env` overrides variables.
  void start(std::map<std::string, std::optional<std::string>> env = {}, ServiceProcess::Options base = {}) {
    ServiceProcess::Options options = std::move(base);
    // Replaces the whole environment map, so variables set in `base` are lost and have to be
    // passed through `env`. The loop below runs afterwards, which lets `env` win over these
    // defaults.
    options.env = {{"FFMPEG_PATH", SYSTEM_FFMPEG},
                   {"FFPROBE_PATH", SYSTEM_FFPROBE},
                   {"API_URL", peer().api_url()},
                   {"AUTH_TOKEN", peer().token()}};
    for (auto& [name, value] : env) options.env[name] = value;
    service = std::make_unique<ServiceProcess>(home.path(), options);
    ws = std::make_unique<WsClient>(service->port());
    // Takes the first message off the socket so that follow and wait_for begin with what comes
    // after it. The client connects before any job is submitted through this fixture, so early job
    // messages are not missed.
    ws->receive();  // the queue
  }

  fs::path clip(const std::string& name, const std::string& size = "320x240", int seconds = 1) {
    const fs::path path = home.path() / name;
    make_clip(path, {"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac"}, size,
              seconds);
    return path;
  }

  std::string submit(const fs::path& file, const Json& extra = Json::object()) {
    Json body = {{"file_path", file.string()}, {"playlist_id", "playlist-1"}};
    // Extra members are written after the defaults, so a test can replace playlist_id or file_path
    // as well as add new ones.
    for (auto it = extra.begin(); it != extra.end(); ++it) body[it.key()] = it.value();
    const HttpResult result = http_request(service->port(), "POST", "/transcode",
                                           {{"Content-Type", "application/json"}}, body.dump());
    // An ASSERT cannot be used in a function that returns a value. A refused request is therefore
    // only recorded here, and the code still tries to read a job_id from the answer.
    EXPECT_EQ(result.status, 200) << result.body;
    return result.json()["job_id"].get<std::string>();
  }

  // Every message about `job_id` until its "complete" or "error" message
  // (included); messages of other jobs are kept aside.
  std::vector<Json> follow(const std::string& job_id,
                           std::chrono::seconds limit = std::chrono::seconds(120)) {
    std::vector<Json> seen;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      // Waits at most a second at a time so that the deadline is checked even when nothing
      // arrives. The total can exceed the limit by about that second.
      auto message = ws->receive(std::chrono::seconds(1));
      if (!message) continue;
      // Looking up a missing key gives null, which differs from any id, so messages without a
      // jobId also end up in `others`.
      if ((*message)["jobId"] != job_id) {
        others.push_back(*message);
        continue;
      }
      seen.push_back(*message);
      const auto type = (*message)["type"];
      // An "error" message ends the wait just as "complete" does, without failing the test. The
      // caller has to look at the last message to tell them apart.
      if (type == "complete" || type == "error") return seen;
    }
    const std::string log = service->output();
    ADD_FAILURE() << "job " << job_id
                  << " did not finish; last message: " << (seen.empty() ? "" : seen.back().dump())
                  << "\nservice output ends with:\n"
                  << log.substr(log.size() > 4000 ? log.size() - 4000 : 0);
    return seen;
  }

  // Waits until a message about `job_id` satisfies `match`.
  void wait_for(const std::string& job_id, const std::function<bool(const Json&)>& match) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      // Messages read here are dropped, including the matching one and those of other jobs, which
      // do not go into `others`. A later follow sees only what arrives afterwards.
      auto message = ws->receive(std::chrono::seconds(1));
      if (message && (*message)["jobId"] == job_id && match(*message)) return;
    }
    // Returns from this helper only; the calling test carries on unless it checks for the failure.
    FAIL() << "no matching message for " << job_id;
  }

  // status|media_id|output_path of the stored row.
  std::string stored_row(const std::string& id) {
    sqlite3* db = nullptr;
    const fs::path path = home.path() / ".config" / "vexmoor" / "jobs.db";
    // Opened read-only, so a missing database is reported instead of being created empty. The path
    // lies under the same home folder that start hands to the service.
    EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(db, "SELECT status, media_id, output_path FROM jobs WHERE id = ?", -1, &statement,
                       nullptr);
    sqlite3_bind_text(statement, 1, id.c_str(), -1, SQLITE_TRANSIENT);
    std::string row;
    if (sqlite3_step(statement) == SQLITE_ROW) {
      for (int column = 0; column < 3; ++column) {
        const auto* text = sqlite3_column_text(statement, column);
        // Joins the columns with "|" and writes NULL for an SQL null, for example
        // "error|NULL|NULL". If no row has the id, the result is an empty string.
        row += (column ? "|" : "") + std::string(text ? reinterpret_cast<const char*>(text) : "NULL");
      }
    }
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return row;
  }

  Json job(const std::string& id) { return http_request(service->port(), "GET", "/job/" + id).json(); }

  std::vector<MediaPeer::Asset> assets_of(const std::string& task_id) {
    std::vector<MediaPeer::Asset> found;
    for (const auto& asset : peer().assets()) {
      if (asset.task_id == task_id) found.push_back(asset);
    }
    return found;
  }

  // Static because the suite-wide set-up and tear-down functions are static and run outside any
  // single test object.
  static inline MediaPeer* peer_ = nullptr;
  // Members are destroyed in reverse order: the client goes first, then the service, and the home
  // folder last, once the service object that uses it is gone.
  TempDir home;
  std::unique_ptr<ServiceProcess> service;
  std::unique_ptr<WsClient> ws;
  std::vector<Json> others;
};

// Checks the progress contract of one complete job and gives its task id.
inline std::string check_complete_run(const std::vector<Json>& messages) {
  EXPECT_FALSE(messages.empty());
  // The check above only records a failure, so this return is what keeps back() from being called
  // on an empty list.
  if (messages.empty()) return "";
  EXPECT_EQ(messages.back()["type"], "complete") << messages.back().dump();
  if (messages.back()["type"] != "complete") return "";
  std::vector<std::string> stages;
  // Starts at -1 so that a run without a single transcoding message also fails the final check for
  // 100.
  int last_transcoding = -1;
  std::map<std::string, int> last_in_stage;
  int last_overall = 0;
  // Stops before the last message: the closing "complete" has already been checked and does not
  // follow the rules for running stages.
  for (std::size_t i = 0; i + 1 < messages.size(); ++i) {
    const Json& m = messages[i];
    const std::string stage = m["stage"].get<std::string>();
    const int progress = m["progress"].get<int>();
    // The whole job's percent never goes back and is 100 only at the end.
    const int overall = m["overallProgress"].get<int>();
    EXPECT_GE(overall, last_overall) << m.dump();
    EXPECT_LT(overall, 100) << m.dump();
    last_overall = overall;
    EXPECT_TRUE(m["overallEta"].is_null() || m["overallEta"].get<double>() >= 0) << m.dump();
    // The transcoder's remaining time in one of its forms, also when no encode ran.
    static const std::regex ETA_FORM(R"(--:--|(\d{2,}:)?\d{2}:\d{2})");
    // A full match is required, so "--:--", "01:30" and "100:00:00" pass, while "1:30" does not.
    EXPECT_TRUE(m["eta"].is_null() || std::regex_match(m["eta"].get<std::string>(), ETA_FORM)) << m.dump();
    // Runs of the same stage collapse to one entry. Going back to an earlier stage adds it again,
    // which makes the comparison with the expected order fail.
    if (stages.empty() || stages.back() != stage) stages.push_back(stage);
    if (m["status"] == "transcoding") {
      // Rising, except for the 0 that announces an encoder fallback.
      if (progress != 0) {
        // A zero is let through and becomes the new starting point, so 40, 0, 10 passes while 40,
        // 10 fails.
        EXPECT_GE(progress, last_transcoding) << m.dump();
      }
      last_transcoding = progress;
    } else {
      EXPECT_EQ(m["status"], "uploading") << m.dump();
      EXPECT_GE(progress, 50) << m.dump();
      // Compared within one stage only, because the count may start again with the next: 100 in
      // uploading_raw followed by 50 in generating_thumbnail is fine.
      if (last_in_stage.count(stage)) {
        EXPECT_GE(progress, last_in_stage[stage]) << m.dump();
      }
      last_in_stage[stage] = progress;
    }
  }
  EXPECT_EQ(last_transcoding, 100);
  EXPECT_EQ(stages, (std::vector<std::string>{"transcoding", "uploading_original", "uploading_raw",
                                              "generating_thumbnail", "uploading_thumbnail",
                                              "uploading_transcoded"}));
  // Just these three stages must be seen at 100. One that never appeared reads as 0 from the map
  // and fails too.
  for (const char* stage : {"uploading_raw", "uploading_thumbnail", "uploading_transcoded"}) {
    EXPECT_EQ(last_in_stage[stage], 100) << stage;
  }
  EXPECT_EQ(messages.back()["mediaId"].is_string(), true);
  return messages.back()["mediaId"].is_string() ? messages.back()["mediaId"].get<std::string>() : "";
}

}  // namespace vexmoor::testing
