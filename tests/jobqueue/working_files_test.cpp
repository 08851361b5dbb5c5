// The files the service writes for its jobs (upload copies, transcoded
// movies, thumbnails) go with the jobs; the user's own files never do.
#include "jobqueue/job_worker_fixture.hpp"

namespace vexmoor::testing {
namespace {

// Files directly in `folder` whose names end with `suffix`.
std::vector<std::string> files_ending(const fs::path& folder, const std::string& suffix) {
  std::vector<std::string> found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
      found.push_back(name);
  }
  return found;
}

bool gone_within(const fs::path& path, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (fs::exists(path) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  return !fs::exists(path);
}

class WorkingFilesTest : public JobWorkerTest {
 protected:
  // The three assets of a complete job hold exactly its original and movie.
  void expect_assets(const std::string& task_id, const fs::path& original, const fs::path& movie) {
    const auto assets = assets_of(task_id);
    ASSERT_EQ(assets.size(), 3u);
    EXPECT_TRUE(peer().compare_object(assets[0].asset_id, original).identical);
    EXPECT_EQ(assets[1].category, "THUMBNAIL");
    EXPECT_TRUE(peer().compare_object(assets[2].asset_id, movie).identical);
  }

  std::string upload_form(const fs::path& file) {
    const std::string boundary = "vexmoor-boundary";
    const std::string form =
        "--" + boundary + "\r\nContent-Disposition: form-data; name=\"playlist_id\"\r\n\r\nplaylist-1\r\n--" +
        boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" +
        file.filename().string() + "\"\r\nContent-Type: video/mp4\r\n\r\n" + read_file(file) + "\r\n--" +
        boundary + "--\r\n";
    const HttpResult answer =
        http_request(service->port(), "POST", "/upload",
                     {{"Content-Type", "multipart/form-data; boundary=" + boundary}}, form);
    EXPECT_EQ(answer.status, 200) << answer.body;
    return answer.json()["job_id"].get<std::string>();
  }
};

TEST_F(WorkingFilesTest, CompletedJobsKeepTheirFilesUntilClearedAndStartUpSweepsLeftovers) {
  start();
  const fs::path uploads = home.path() / "vexmoor_uploads";  // the service's TMPDIR is the home folder
  const std::string uploaded = upload_form(clip("sent.mp4"));
  check_complete_run(follow(uploaded));
  const fs::path user_file = clip("mine.mp4");
  const std::string by_path = submit(user_file);
  check_complete_run(follow(by_path));

  // While listed, a job's files stay; its thumbnail went once uploaded.
  const fs::path copy = job(uploaded)["filePath"].get<std::string>();
  const fs::path sent_movie = job(uploaded)["outputPath"].get<std::string>();
  const fs::path my_movie = job(by_path)["outputPath"].get<std::string>();
  EXPECT_EQ(copy.parent_path(), uploads);
  const std::string own_prefix = copy.filename().string().substr(0, 17);  // 16 hex digits and "_"
  EXPECT_TRUE(fs::exists(copy));
  EXPECT_TRUE(fs::exists(sent_movie));
  EXPECT_TRUE(fs::exists(my_movie));
  EXPECT_EQ(files_ending(home.path(), "_thumb.webp"), std::vector<std::string>{});

  // Clearing takes the service's copies and movies, never the user's file.
  const HttpResult cleared = http_request(service->port(), "DELETE", "/queue/completed");
  EXPECT_EQ(cleared.json()["cleared"], 2);
  EXPECT_TRUE(gone_within(copy, std::chrono::seconds(10)));
  EXPECT_TRUE(gone_within(sent_movie, std::chrono::seconds(10)));
  EXPECT_TRUE(gone_within(my_movie, std::chrono::seconds(10)));
  EXPECT_TRUE(fs::exists(user_file));

  // A copy left by a request that died mid-way goes at the next start;
  // another instance's copy in the same folder stays.
  const fs::path leftover = uploads / (own_prefix + "0123456789abcdef0123456789abcdef.mp4");
  const fs::path other = uploads / "0000000000000000_0123456789abcdef0123456789abcdef.mp4";
  for (const fs::path& left : {leftover, other}) {
    write_file(left, "half an upload");
    fs::last_write_time(left, fs::last_write_time(left) - std::chrono::hours(1));
  }
  ws.reset();
  service.reset();
  start();
  EXPECT_TRUE(gone_within(leftover, std::chrono::seconds(10)));
  EXPECT_TRUE(fs::exists(other));
}

bool transcoding_past(const Json& message, int percent) {
  return message["status"] == "transcoding" && message["progress"].get<int>() >= percent;
}

TEST_F(WorkingFilesTest, ClearingSparesTheMovieThatAnotherJobWithTheSameNameWrites) {
  start();
  // Cameras repeat file names: the same stem in two folders makes the same movie name.
  fs::create_directories(home.path() / "card1");
  fs::create_directories(home.path() / "card2");
  const fs::path earlier = clip("card1/GX010001.mp4");
  const fs::path running = clip("card2/GX010001.mp4", "1280x720", 8);
  check_complete_run(follow(submit(earlier)));

  const std::string id = submit(running);
  wait_for(id, [](const Json& message) { return transcoding_past(message, 10); });
  EXPECT_EQ(http_request(service->port(), "DELETE", "/queue/completed").json()["cleared"], 1);
  const std::string task_id = check_complete_run(follow(id));
  const fs::path movie = job(id)["outputPath"].get<std::string>();
  EXPECT_EQ(movie, home.path() / "GX010001_transcoded.mp4");
  expect_assets(task_id, running, movie);
}

TEST_F(WorkingFilesTest, RetryClearedMidTranscodeCompletesWithEveryAsset) {
  start();
  const fs::path source = clip("take.mp4", "1280x720", 8);
  // The first run fails at its first confirmation, with its movie made.
  peer().override_answer("confirm", 500, "down");
  const std::string failed = submit(source);
  const auto messages = follow(failed);
  ASSERT_FALSE(messages.empty());
  ASSERT_EQ(messages.back()["type"], "error");
  // A damaged movie is not reused: the retry encodes again.
  fs::resize_file(job(failed)["outputPath"].get<std::string>(), 1000);

  const HttpResult retried = http_request(service->port(), "POST", "/job/" + failed + "/retry");
  ASSERT_EQ(retried.status, 200) << retried.body;
  const std::string id = retried.json()["newJobId"].get<std::string>();
  wait_for(id, [](const Json& message) { return transcoding_past(message, 10); });
  http_request(service->port(), "DELETE", "/queue/completed");
  const std::string task_id = check_complete_run(follow(id));
  expect_assets(task_id, source, job(id)["outputPath"].get<std::string>());
}

TEST_F(WorkingFilesTest, ServiceWhoseOutputReaderIsGoneGoesOnServing) {
  ServiceProcess::Options options;
  options.stdout_to_closed_pipe = true;
  start({}, options);
  const std::string id = submit(clip("clip.mp4"));
  check_complete_run(follow(id));
  EXPECT_EQ(http_request(service->port(), "GET", "/").status, 200);
  EXPECT_TRUE(service->running());
  // Its log file still has every line.
  const std::string log = read_file(home.path() / ".config" / "vexmoor" / "logs" / "serrin-server.log");
  EXPECT_NE(log.find("JOB COMPLETED SUCCESSFULLY"), std::string::npos);
  EXPECT_EQ(service->stop(), 0) << service->output();
}

TEST_F(WorkingFilesTest, FailedJobLeavesNoPartialMovie) {
  // libx264 writes part of the movie and fails, on the first try and on the
  // worker's CPU retry alike.
  FakeFfmpeg fake(home.path() / "fake");
  fake.set_listing({"libx264"});
  fake.fail_run("libx264", "Conversion failed!");
  start({{"FFMPEG_PATH", fake.path().string()}});
  const std::string id = submit(clip("broken.mp4"));
  const auto messages = follow(id);
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.back()["type"], "error");
  std::size_t encodes = 0;
  for (const auto& call : fake.transcodes()) encodes += std::count(call.begin(), call.end(), "-progress");
  EXPECT_EQ(encodes, 2u);
  EXPECT_FALSE(fs::exists(home.path() / "broken_transcoded.mp4"));
}

}  // namespace
}  // namespace vexmoor::testing
