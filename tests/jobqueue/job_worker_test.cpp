// The job worker end to end: the real service, the system FFmpeg (or a
// stand-in), the stand-in media service and object storage, and WebSocket
// clients watching every change.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <map>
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
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using transcoder::test::FakeFfmpeg;
using transcoder::test::SYSTEM_FFMPEG;
using transcoder::test::SYSTEM_FFPROBE;

// Makes a clip with the system FFmpeg.
void make_clip(const fs::path& path, const std::vector<std::string>& output_options, const std::string& size = "320x240",
               int seconds = 1) {
  std::vector<std::string> argv{SYSTEM_FFMPEG, "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=" + size + ":rate=25",
                                "-f", "lavfi", "-i", "sine", "-t", std::to_string(seconds)};
  argv.insert(argv.end(), output_options.begin(), output_options.end());
  argv.push_back(path.string());
  const auto made = transcoder::test::run_on_loop([&](asio::io_context& io) {
    transcoder::ProcessOptions options;
    options.argv = argv;
    return transcoder::run_process(io, std::move(options));
  });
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

  void start(std::map<std::string, std::optional<std::string>> env = {}) {
    ServiceProcess::Options options;
    options.env = {{"FFMPEG_PATH", SYSTEM_FFMPEG}, {"FFPROBE_PATH", SYSTEM_FFPROBE}, {"API_URL", peer().api_url()},
                   {"AUTH_TOKEN", peer().token()}};
    for (auto& [name, value] : env) options.env[name] = value;
    service = std::make_unique<ServiceProcess>(home.path(), options);
    ws = std::make_unique<WsClient>(service->port());
    ws->receive();  // the queue
  }

  fs::path clip(const std::string& name, const std::string& size = "320x240", int seconds = 1) {
    const fs::path path = home.path() / name;
    make_clip(path, {"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac"}, size, seconds);
    return path;
  }

  std::string submit(const fs::path& file, const Json& extra = Json::object()) {
    Json body = {{"file_path", file.string()}, {"playlist_id", "playlist-1"}};
    for (auto it = extra.begin(); it != extra.end(); ++it) body[it.key()] = it.value();
    const HttpResult result = http_request(service->port(), "POST", "/transcode",
                                           {{"Content-Type", "application/json"}}, body.dump());
    EXPECT_EQ(result.status, 200) << result.body;
    return result.json()["job_id"].get<std::string>();
  }

  // Every message about `job_id` until its "complete" or "error" message
  // (included); messages of other jobs are kept aside.
  std::vector<Json> follow(const std::string& job_id, std::chrono::seconds limit = std::chrono::seconds(120)) {
    std::vector<Json> seen;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      auto message = ws->receive(std::chrono::seconds(1));
      if (!message) continue;
      if ((*message)["jobId"] != job_id) {
        others.push_back(*message);
        continue;
      }
      seen.push_back(*message);
      const auto type = (*message)["type"];
      if (type == "complete" || type == "error") return seen;
    }
    const std::string log = service->output();
    ADD_FAILURE() << "job " << job_id << " did not finish; last message: " << (seen.empty() ? "" : seen.back().dump())
                  << "\nservice output ends with:\n" << log.substr(log.size() > 4000 ? log.size() - 4000 : 0);
    return seen;
  }

  // Waits until a message about `job_id` satisfies `match`.
  void wait_for(const std::string& job_id, const std::function<bool(const Json&)>& match) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      auto message = ws->receive(std::chrono::seconds(1));
      if (message && (*message)["jobId"] == job_id && match(*message)) return;
    }
    FAIL() << "no matching message for " << job_id;
  }

  // status|media_id|output_path of the stored row.
  std::string stored_row(const std::string& id) {
    sqlite3* db = nullptr;
    const fs::path path = home.path() / ".config" / "vexmoor" / "jobs.db";
    EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(db, "SELECT status, media_id, output_path FROM jobs WHERE id = ?", -1, &statement, nullptr);
    sqlite3_bind_text(statement, 1, id.c_str(), -1, SQLITE_TRANSIENT);
    std::string row;
    if (sqlite3_step(statement) == SQLITE_ROW) {
      for (int column = 0; column < 3; ++column) {
        const auto* text = sqlite3_column_text(statement, column);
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

  static inline MediaPeer* peer_ = nullptr;
  TempDir home;
  std::unique_ptr<ServiceProcess> service;
  std::unique_ptr<WsClient> ws;
  std::vector<Json> others;
};

// Checks the progress contract of one complete job and gives its task id.
std::string check_complete_run(const std::vector<Json>& messages) {
  EXPECT_FALSE(messages.empty());
  if (messages.empty()) return "";
  EXPECT_EQ(messages.back()["type"], "complete") << messages.back().dump();
  if (messages.back()["type"] != "complete") return "";
  std::vector<std::string> stages;
  int last_transcoding = -1;
  std::map<std::string, int> last_in_stage;
  for (std::size_t i = 0; i + 1 < messages.size(); ++i) {
    const Json& m = messages[i];
    const std::string stage = m["stage"].get<std::string>();
    const int progress = m["progress"].get<int>();
    if (stages.empty() || stages.back() != stage) stages.push_back(stage);
    if (m["status"] == "transcoding") {
      // Rising, except for the 0 that announces an encoder fallback.
      if (progress != 0) {
        EXPECT_GE(progress, last_transcoding) << m.dump();
      }
      last_transcoding = progress;
    } else {
      EXPECT_EQ(m["status"], "uploading") << m.dump();
      EXPECT_GE(progress, 50) << m.dump();
      if (last_in_stage.count(stage)) {
        EXPECT_GE(progress, last_in_stage[stage]) << m.dump();
      }
      last_in_stage[stage] = progress;
    }
  }
  EXPECT_EQ(last_transcoding, 100);
  EXPECT_EQ(stages, (std::vector<std::string>{"transcoding", "uploading_original", "uploading_raw",
                                              "generating_thumbnail", "uploading_thumbnail", "uploading_transcoded"}));
  for (const char* stage : {"uploading_raw", "uploading_thumbnail", "uploading_transcoded"}) {
    EXPECT_EQ(last_in_stage[stage], 100) << stage;
  }
  EXPECT_EQ(messages.back()["mediaId"].is_string(), true);
  return messages.back()["mediaId"].is_string() ? messages.back()["mediaId"].get<std::string>() : "";
}

TEST_F(JobWorkerTest, VideoByPathIsTranscodedUploadedAndCompleted) {
  start();
  const fs::path source = clip("clip.mp4");
  const std::string id = submit(source);
  const std::string task_id = check_complete_run(follow(id));

  Json answer = job(id);
  EXPECT_EQ(answer["status"], "complete");
  EXPECT_EQ(answer["progress"], 100);
  const std::string output = answer["outputPath"].get<std::string>();
  EXPECT_EQ(stored_row(id), "complete|" + task_id + "|" + output);
  EXPECT_EQ(fs::path(output).filename(), "clip_transcoded.mp4");

  const auto assets = assets_of(task_id);
  ASSERT_EQ(assets.size(), 3u);
  EXPECT_EQ(assets[0].category, "RAW");
  EXPECT_EQ(assets[1].category, "THUMBNAIL");
  EXPECT_EQ(assets[2].category, "TRANSCODED");
  for (const auto& asset : assets) {
    EXPECT_TRUE(asset.confirmed) << asset.category;
    EXPECT_EQ(asset.playlist_id, "playlist-1");
  }
  EXPECT_EQ(assets[1].content_type, "image/webp");
  EXPECT_TRUE(peer().compare_object(assets[0].asset_id, source).identical);
  EXPECT_TRUE(peer().compare_object(assets[2].asset_id, output).identical);
}

TEST_F(JobWorkerTest, UploadedFormAndWebSocketSubmissionsBothComplete) {
  start();
  const fs::path first = clip("first.mp4");
  const fs::path second = clip("second.mp4");

  // Form upload: the file is streamed into the service's upload folder.
  const std::string boundary = "vexmoor-boundary";
  const std::string bytes = read_file(first);
  const std::string form = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"playlist_id\"\r\n\r\nplaylist-1\r\n" +
                           "--" + boundary + "\r\nContent-Disposition: form-data; name=\"project_id\"\r\n\r\nproject-7\r\n" +
                           "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"first.mp4\"\r\n" +
                           "Content-Type: video/mp4\r\n\r\n" + bytes + "\r\n--" + boundary + "--\r\n";
  const HttpResult uploaded = http_request(service->port(), "POST", "/upload",
                                           {{"Content-Type", "multipart/form-data; boundary=" + boundary}}, form);
  ASSERT_EQ(uploaded.status, 200) << uploaded.body;
  const std::string form_job = uploaded.json()["job_id"].get<std::string>();

  ws->send(Json{{"type", "transcode"}, {"filePath", second.string()}, {"playlistId", "playlist-1"}});
  std::string socket_job;
  for (int i = 0; i < 50 && socket_job.empty(); ++i) {
    auto message = ws->receive();
    ASSERT_TRUE(message.has_value());
    if ((*message)["type"] == "job_created") socket_job = (*message)["jobId"].get<std::string>();
  }
  ASSERT_FALSE(socket_job.empty());

  const std::string form_task = check_complete_run(follow(form_job));
  const std::string socket_task = check_complete_run(follow(socket_job));
  EXPECT_NE(form_task, socket_task);
  const auto raw = assets_of(form_task).at(0);
  EXPECT_EQ(raw.file_name.size(), 32u + 4u);  // the saved upload's name: 32 hex digits + ".mp4"
  EXPECT_TRUE(peer().compare_object(raw.asset_id, first).identical);
  for (const auto& asset : assets_of(form_task)) EXPECT_EQ(asset.project_id, "project-7") << asset.category;
  EXPECT_EQ(assets_of(socket_task).size(), 3u);
}

TEST_F(JobWorkerTest, MultipartOriginalWithAPartFailingTwice) {
  peer().set_multipart_threshold(5 * 1024 * 1024);
  // About 23 MB of raw video: three parts.
  const fs::path source = home.path() / "big.avi";
  make_clip(source, {"-c:v", "rawvideo", "-pix_fmt", "yuv420p", "-c:a", "pcm_s16le"}, "320x240", 8);
  peer().add_part_fault(2, MediaPeer::Fault::answer(500, 2));
  start();
  const std::string id = submit(source);
  const std::string task_id = check_complete_run(follow(id));

  const auto tries = peer().part_requests(2);
  ASSERT_EQ(tries.size(), 3u);
  EXPECT_GE(tries[1].received_ms - tries[0].completed_ms, 950);
  EXPECT_GE(tries[2].received_ms - tries[1].completed_ms, 1950);
  const auto raw = assets_of(task_id).at(0);
  EXPECT_EQ(raw.strategy, "MULTIPART");
  EXPECT_EQ(raw.part_count, 3);
  EXPECT_TRUE(peer().compare_object(raw.asset_id, source).identical);
}

TEST_F(JobWorkerTest, FailuresEndTheJobWithTheirMessage) {
  struct Case {
    const char* what;
    std::map<std::string, std::optional<std::string>> env;
    std::function<void()> arrange;
    std::string error_prefix;
  };
  const Case cases[] = {
      {"no token", {{"AUTH_TOKEN", std::nullopt}}, [] {}, "Authentication token not available"},
      {"no FFmpeg", {{"FFMPEG_PATH", ""}}, [] {}, "FFmpeg error: FFmpeg path not configured"},
      {"part failing three times", {}, [this] {
         peer().set_multipart_threshold(0);
         peer().add_part_fault(1, MediaPeer::Fault::answer(500, 3));
       }, "Part 1 failed: 500 - "},
  };
  const fs::path source = clip("clip.mp4");
  for (const Case& c : cases) {
    peer().reset();
    c.arrange();
    start(c.env);
    const std::string id = submit(source);
    const auto messages = follow(id);
    ASSERT_FALSE(messages.empty()) << c.what;
    EXPECT_EQ(messages.back()["type"], "error") << c.what;
    const std::string error = messages.back()["error"].get<std::string>();
    EXPECT_EQ(error.rfind(c.error_prefix, 0), 0u) << c.what << ": " << error;
    EXPECT_EQ(job(id)["status"], "error") << c.what;
    if (std::string(c.what) == "no token") {
      EXPECT_TRUE(peer().media_requests("upload").empty());
    }
    service.reset();
  }
}

TEST_F(JobWorkerTest, MissingInputAndCancelledWhileQueued) {
  start();
  const fs::path slow = clip("slow.mp4", "1280x720", 6);
  const fs::path gone = clip("gone.mp4");
  const fs::path skipped = clip("skipped.mp4");
  const std::string first = submit(slow);
  const std::string second = submit(gone);
  const std::string third = submit(skipped);
  fs::remove(gone);
  ASSERT_EQ(http_request(service->port(), "DELETE", "/job/" + third).status, 200);

  check_complete_run(follow(first));
  const auto failed = follow(second);
  ASSERT_FALSE(failed.empty());
  EXPECT_EQ(failed.back()["error"], "Input file not found: " + gone.string());
  // The cancelled job is skipped: it never reaches "transcoding".
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_EQ(job(third)["status"], "cancelled");
  for (const Json& m : others) EXPECT_NE(m["jobId"] == third && m["status"] == "transcoding", true) << m.dump();
}

TEST_F(JobWorkerTest, CancelledWhileTranscodingIsDroppedWhileUploadingStillCompletes) {
  start();
  const fs::path slow = clip("slow.mp4", "1280x720", 6);
  const std::string dropped = submit(slow);
  wait_for(dropped, [](const Json& m) { return m["status"] == "transcoding"; });
  ASSERT_EQ(http_request(service->port(), "DELETE", "/job/" + dropped).status, 200);

  peer().add_single_fault(MediaPeer::Fault::delayed(2000));
  const fs::path small = clip("small.mp4");
  const std::string uploaded = submit(small);
  wait_for(uploaded, [](const Json& m) { return m["status"] == "uploading"; });
  ASSERT_EQ(http_request(service->port(), "DELETE", "/job/" + uploaded).status, 200);
  const auto messages = follow(uploaded);
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.back()["type"], "complete");

  EXPECT_EQ(job(dropped)["status"], "cancelled");
  const std::string log = service->output();
  EXPECT_NE(log.find("[Job " + dropped + "] Job was cancelled during transcoding"), std::string::npos);
  // Only the second job reached the media service.
  std::set<std::string> names;
  for (const auto& asset : peer().assets()) names.insert(asset.file_name);
  EXPECT_EQ(names.count("slow.mp4"), 0u);
  EXPECT_EQ(names.count("small.mp4"), 1u);
}

TEST_F(JobWorkerTest, HardwareFailureThenCpuRetry) {
  // The stand-in's NVENC passes its test encode, then fails mid-transcode;
  // libx264 fails once more, so the worker retries on the CPU.
  FakeFfmpeg fake(home.path() / "fake");
  fake.set_listing({"h264_nvenc", "libx264"});
  fake.fail_run("h264_nvenc", "Error reinitializing filters!");
  fake.fail_once("libx264", "Conversion failed!");
  start({{"FFMPEG_PATH", fake.path().string()}});
  const std::string id = submit(clip("clip.mp4"));
  check_complete_run(follow(id));

  std::vector<std::string> encoders;
  for (const auto& call : fake.transcodes()) {
    if (std::find(call.begin(), call.end(), "-progress") != call.end()) encoders.push_back(FakeFfmpeg::encoder_of(call));
  }
  EXPECT_EQ(encoders, (std::vector<std::string>{"h264_nvenc", "libx264", "libx264"}));
  const std::string log = service->output();
  EXPECT_NE(log.find("[Job " + id + "] Hardware encoding failed: FFmpeg error: FFmpeg failed with code 1."),
            std::string::npos);
  EXPECT_NE(log.find("[Job " + id + "] CPU encoding succeeded after hardware failure"), std::string::npos);
}

}  // namespace
}  // namespace vexmoor::testing
