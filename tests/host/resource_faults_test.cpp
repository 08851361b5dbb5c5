// The real service when the machine refuses it something: the disk is full,
// the configuration folder is read-only, another process holds the job
// database, FFmpeg disappears. Each failure is answered or recorded clearly,
// nothing already stored is lost, and the service goes on working.
#include <signal.h>

#include <fstream>
#include <thread>

#include "jobqueue/job_worker_fixture.hpp"

namespace vexmoor::testing {
namespace {

// Files past this size fail to write (EFBIG, like a full disk): room for the
// database, the log and small movies, not for an 8 MiB upload or a lossless
// noise movie.
constexpr unsigned long long FILE_LIMIT = 4ull * 1024 * 1024;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_file(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

void write_script(const fs::path& path, const std::string& text) {
  write_file(path, text);
  fs::permissions(path, fs::perms::owner_all);
}

std::vector<fs::path> files_in(const fs::path& folder) {
  std::vector<fs::path> found;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    found.push_back(it->path());
  return found;
}

// A form for POST /upload carrying `bytes` as the file.
std::string upload_form(const std::string& boundary, const std::string& file_name, const std::string& bytes) {
  return "--" + boundary +
         "\r\nContent-Disposition: form-data; name=\"playlist_id\"\r\n\r\nplaylist-1\r\n--" + boundary +
         "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + file_name +
         "\"\r\nContent-Type: video/mp4\r\n\r\n" + bytes + "\r\n--" + boundary + "--\r\n";
}

HttpResult post_upload(int port, const std::string& file_name, const std::string& bytes) {
  const std::string boundary = "resourcefaultboundary";
  return http_request(port, "POST", "/upload",
                      {{"Content-Type", "multipart/form-data; boundary=" + boundary}},
                      upload_form(boundary, file_name, bytes));
}

ServiceProcess::Options disk_limited() {
  ServiceProcess::Options options;
  options.file_size_limit = FILE_LIMIT;
  return options;
}

ServiceProcess::Options without_file_override() {
  ServiceProcess::Options options;
  options.without_file_override = true;
  return options;
}

class ResourceFaultTest : public JobWorkerTest {
 protected:
  // Like start(), with the process limits of `limits`.
  void launch(const ServiceProcess::Options& limits,
              std::map<std::string, std::optional<std::string>> env = {}) {
    start(std::move(env), limits);
  }

  fs::path config_dir() const { return home.path() / ".config" / "vexmoor"; }

  // A movie of pure noise: lossless, it stays far larger than FILE_LIMIT.
  fs::path noise_clip(const std::string& name) {
    const fs::path path = home.path() / name;
    const std::vector<std::string> argv{
        SYSTEM_FFMPEG, "-v",        "error",      "-y",
        "-f",          "lavfi",     "-i",         "testsrc=size=640x480:rate=25,noise=alls=100:allf=t",
        "-t",          "2",         "-c:v",       "libx264",
        "-preset",     "ultrafast", "-qp",        "0",
        "-pix_fmt",    "yuv420p",   path.string()};
    const auto made = transcoder::test::run_on_loop([&](asio::io_context& io) {
      transcoder::ProcessOptions options;
      options.argv = argv;
      return transcoder::run_process(io, std::move(options));
    });
    if (made.exit_code != 0) throw std::runtime_error("cannot make clip: " + made.stderr_text);
    return path;
  }

  std::string completed_job() {
    const std::string id = submit(clip("kept.mp4"));
    EXPECT_FALSE(check_complete_run(follow(id)).empty());
    return id;
  }

  void expect_still_complete(const std::string& id) {
    EXPECT_EQ(job(id)["status"], "complete") << job(id).dump();
    EXPECT_EQ(stored_row(id).rfind("complete|", 0), 0u) << stored_row(id);
  }
};

TEST_F(ResourceFaultTest, FullDiskFailsTheUploadCleanlyAndTheNextOneWorks) {
  launch(disk_limited());
  const std::string kept = completed_job();
  const fs::path uploads = home.path() / "vexmoor_uploads";

  const HttpResult refused = post_upload(service->port(), "big.mp4", std::string(2 * FILE_LIMIT, 'x'));
  EXPECT_EQ(refused.status, 500) << refused.body;
  const std::string detail = refused.json()["detail"].get<std::string>();
  EXPECT_NE(detail.find("Cannot write uploaded file"), std::string::npos) << detail;
  EXPECT_NE(detail.find("File too large"), std::string::npos) << detail;
  EXPECT_TRUE(files_in(uploads).empty()) << "partial upload left: " << files_in(uploads).front();
  EXPECT_EQ(http_request(service->port(), "GET", "/queue").json()["jobs"].size(), 1u);
  expect_still_complete(kept);

  // The same service takes a file that fits and runs its job to the end.
  const HttpResult accepted = post_upload(service->port(), "small.mp4", read_file(clip("small.mp4")));
  ASSERT_EQ(accepted.status, 200) << accepted.body;
  const std::string id = accepted.json()["job_id"].get<std::string>();
  EXPECT_FALSE(check_complete_run(follow(id)).empty());
  EXPECT_TRUE(service->running());
}

TEST_F(ResourceFaultTest, FullDiskDuringTranscodeFailsTheJobAndTheNextCompletes) {
  // The service starts FFmpeg with default signal handling, so the size
  // limit would kill it; ignoring SIGXFSZ again makes its writes fail the
  // way they fail on a full disk.
  const fs::path ffmpeg = home.path() / "ffmpeg";
  write_script(ffmpeg, std::string("#!/bin/sh\ntrap '' XFSZ\nexec ") + SYSTEM_FFMPEG + " \"$@\"\n");
  launch(disk_limited(), {{"FFMPEG_PATH", ffmpeg.string()}});
  const fs::path noise = noise_clip("noise.mp4");
  const std::string big = submit(noise, {{"settings", {{"preset", "low"}, {"crf", 0}}}});
  const std::vector<Json> messages = follow(big);
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.back()["type"], "error") << messages.back().dump();
  const Json failed = job(big);
  EXPECT_EQ(failed["status"], "error");
  EXPECT_EQ(failed["error"],
            "FFmpeg error: Cannot write the output file: the disk is full or the file is too large");
  EXPECT_EQ(stored_row(big).rfind("error|", 0), 0u) << stored_row(big);
  EXPECT_FALSE(fs::exists(home.path() / "noise_transcoded.mp4")) << "partial movie left";
  EXPECT_TRUE(peer().assets().empty());

  const std::string small = submit(clip("small.mp4"));
  EXPECT_FALSE(check_complete_run(follow(small)).empty());
  EXPECT_EQ(job(big)["status"], "error");
}

TEST_F(ResourceFaultTest, ReadOnlyConfigFolderRefusesTheSaveAndKeepsTheFile) {
  launch(without_file_override());
  const auto put = [&](const Json& body) {
    return http_request(service->port(), "PUT", "/settings", {{"Content-Type", "application/json"}},
                        body.dump());
  };
  ASSERT_EQ(put({{"quality", {{"crf", 20}}}}).status, 200);
  const fs::path file = config_dir() / "transcoder_config.json";
  const std::string stored = read_file(file);
  ASSERT_EQ(Json::parse(stored)["quality"]["crf"], 20);
  const std::size_t files_before = files_in(config_dir()).size();

  fs::permissions(config_dir(), fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                  fs::perm_options::remove);
  const HttpResult refused = put({{"quality", {{"crf", 30}}}});
  fs::permissions(config_dir(), fs::perms::owner_write, fs::perm_options::add);
  EXPECT_EQ(refused.status, 500) << refused.body;
  const std::string detail = refused.json()["detail"].get<std::string>();
  EXPECT_NE(detail.find("Settings not saved"), std::string::npos) << detail;
  EXPECT_NE(detail.find("Permission denied"), std::string::npos) << detail;
  EXPECT_EQ(read_file(file), stored);
  EXPECT_EQ(files_in(config_dir()).size(), files_before) << "temporary file left";
  // The refused change stays in effect for this run, as update_settings
  // documents, and GET shows what is in effect.
  EXPECT_EQ(http_request(service->port(), "GET", "/settings").json()["quality"]["crf"], 30);

  // Writable again: the next save stores the whole record, that change too.
  ASSERT_EQ(put({{"useGpu", false}}).status, 200);
  const Json saved = Json::parse(read_file(file));
  EXPECT_EQ(saved["quality"]["crf"], 30);
  EXPECT_EQ(saved["useGpu"], false);
  EXPECT_EQ(http_request(service->port(), "GET", "/settings").json(), saved);
}

// Another process holding the job database's write lock.
class DatabaseLock {
 public:
  explicit DatabaseLock(const fs::path& file) {
    EXPECT_EQ(sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    sqlite3_busy_timeout(db_, 5000);
    EXPECT_EQ(sqlite3_exec(db_, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK)
        << sqlite3_errmsg(db_);
  }
  ~DatabaseLock() {
    release();
    sqlite3_close(db_);
  }
  void release() {
    if (sqlite3_get_autocommit(db_) == 0) sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
  }

 private:
  sqlite3* db_ = nullptr;
};

TEST_F(ResourceFaultTest, LockedDatabaseRefusesNewJobsClearlyAndLosesNoneItAccepted) {
  start();
  const std::string kept = completed_job();
  const fs::path source = clip("later.mp4");
  const auto post_job = [&] {
    return http_request(service->port(), "POST", "/transcode", {{"Content-Type", "application/json"}},
                        Json{{"file_path", source.string()}, {"playlist_id", "playlist-1"}}.dump());
  };
  {
    DatabaseLock lock(config_dir() / "jobs.db");
    EXPECT_EQ(http_request(service->port(), "GET", "/").status, 200);
    // Held past the service's busy wait: refused, with the reason.
    const HttpResult refused = post_job();
    EXPECT_EQ(refused.status, 500) << refused.body;
    EXPECT_NE(refused.body.find("database is locked"), std::string::npos) << refused.body;
    EXPECT_EQ(http_request(service->port(), "GET", "/queue").json()["jobs"].size(), 1u);
    EXPECT_EQ(http_request(service->port(), "GET", "/").status, 200);

    // Released while the service waits: the job is stored after all.
    std::thread releaser([&lock] {
      std::this_thread::sleep_for(std::chrono::milliseconds(1000));
      lock.release();
    });
    const HttpResult accepted = post_job();
    releaser.join();
    ASSERT_EQ(accepted.status, 200) << accepted.body;
    const std::string id = accepted.json()["job_id"].get<std::string>();

    // Killed at once: what was answered as created is on disk.
    ASSERT_EQ(::kill(service->pid(), SIGKILL), 0);
    ASSERT_EQ(service->wait_exit(std::chrono::seconds(10)), -SIGKILL);
    start();
    const HttpResult reloaded = http_request(service->port(), "GET", "/job/" + id);
    EXPECT_EQ(reloaded.status, 200) << reloaded.body;
    EXPECT_FALSE(stored_row(id).empty());
  }
  EXPECT_EQ(stored_row(kept).rfind("complete|", 0), 0u) << stored_row(kept);
  const Json jobs = http_request(service->port(), "GET", "/queue").json()["jobs"];
  EXPECT_EQ(jobs.size(), 1u) << jobs.dump();
}

TEST_F(ResourceFaultTest, FfmpegRemovedMidRunFailsQueuedJobsAndRetriesCompleteWhenBack) {
  const fs::path bin = home.path() / "bin";
  fs::create_directories(bin);
  const fs::path ffmpeg = bin / "ffmpeg";
  const fs::path hold = home.path() / "hold";
  const fs::path held = home.path() / "held";
  // Holds the transcode of the first clip until the test lets it go.
  const std::string wrapper = "#!/bin/sh\ncase \"$*\" in *hold-me*) touch '" + held.string() +
                              "'; while [ -e '" + hold.string() + "' ]; do sleep 0.05; done;; esac\nexec " +
                              SYSTEM_FFMPEG + " \"$@\"\n";
  const auto install = [&] { write_script(ffmpeg, wrapper); };
  install();
  write_file(hold, "");
  start({{"FFMPEG_PATH", ffmpeg.string()}});

  const std::string running = submit(clip("hold-me.mp4"));
  const fs::path other = clip("other.mp4");
  const std::string queued[] = {submit(other), submit(other)};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!fs::exists(held) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(fs::exists(held)) << service->output();
  fs::remove(ffmpeg);
  fs::remove(hold);

  // The FFmpeg already started finishes its movie.
  EXPECT_EQ(follow(running).back()["type"], "complete");
  for (const std::string& id : queued) {
    const std::vector<Json> messages = follow(id);
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.back()["type"], "error") << messages.back().dump();
    const Json failed = job(id);
    EXPECT_EQ(failed["status"], "error");
    EXPECT_EQ(failed["error"], "FFmpeg error: FFmpeg not found at: " + ffmpeg.string()) << failed.dump();
    EXPECT_EQ(stored_row(id).rfind("error|", 0), 0u) << stored_row(id);
  }
  EXPECT_EQ(http_request(service->port(), "GET", "/").status, 200);

  install();
  const HttpResult retried = http_request(service->port(), "POST", "/job/" + queued[0] + "/retry");
  ASSERT_EQ(retried.status, 200) << retried.body;
  EXPECT_FALSE(check_complete_run(follow(retried.json()["newJobId"].get<std::string>())).empty());
}

}  // namespace
}  // namespace vexmoor::testing
