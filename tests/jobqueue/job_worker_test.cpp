// The job worker end to end on video jobs.
#include <sys/stat.h>

#include "jobqueue/job_worker_fixture.hpp"

namespace vexmoor::testing {
namespace {

// Follows one job from file path to finished upload, then compares three views of it: the
// service's answer, the stored row and what the media peer received.
TEST_F(JobWorkerTest, VideoByPathIsTranscodedUploadedAndCompleted) {
  start();
  const fs::path source = clip("clip.mp4");
  const std::string id = submit(source);
  const std::string task_id = check_complete_run(follow(id));

  Json answer = job(id);
  EXPECT_EQ(answer["status"], "complete");
  EXPECT_EQ(answer["progress"], 100);
  EXPECT_EQ(answer["overallProgress"], 100);
  EXPECT_EQ(answer["overallEta"], 0.0);
  const std::string output = answer["outputPath"].get<std::string>();
  // Ties the views together: the media id in the row must be the task id from the last message,
  // and the path must be the one the service reports.
  EXPECT_EQ(stored_row(id), "complete|" + task_id + "|" + output);
  EXPECT_EQ(fs::path(output).filename(), "clip_transcoded.mp4");

  const auto assets = assets_of(task_id);
  // An assertion that stops the test, since the lines below index the three assets in their order
  // of arrival.
  ASSERT_EQ(assets.size(), 3u);
  EXPECT_EQ(assets[0].category, "RAW");
  EXPECT_EQ(assets[1].category, "THUMBNAIL");
  EXPECT_EQ(assets[2].category, "TRANSCODED");
  for (const auto& asset : assets) {
    EXPECT_TRUE(asset.confirmed) << asset.category;
    EXPECT_EQ(asset.playlist_id, "playlist-1");
  }
  EXPECT_EQ(assets[1].content_type, "image/webp");
  // The original must arrive byte for byte, and the transcoded object must equal the file left on
  // disk.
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
  // In a multipart body each part opens with "--" and the boundary, and the closing line carries
  // another "--" after it. The clip's bytes go in unescaped, so the boundary text must not occur
  // in them.
  const std::string form =
      "--" + boundary + "\r\nContent-Disposition: form-data; name=\"playlist_id\"\r\n\r\nplaylist-1\r\n" +
      "--" + boundary + "\r\nContent-Disposition: form-data; name=\"project_id\"\r\n\r\nproject-7\r\n" +
      "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"first.mp4\"\r\n" +
      "Content-Type: video/mp4\r\n\r\n" + bytes + "\r\n--" + boundary + "--\r\n";
  const HttpResult uploaded =
      http_request(service->port(), "POST", "/upload",
                   {{"Content-Type", "multipart/form-data; boundary=" + boundary}}, form);
  ASSERT_EQ(uploaded.status, 200) << uploaded.body;
  const std::string form_job = uploaded.json()["job_id"].get<std::string>();

  ws->send(Json{{"type", "transcode"}, {"filePath", second.string()}, {"playlistId", "playlist-1"}});
  std::string socket_job;
  // Progress of the form job can arrive first on this same socket, so other messages are skipped,
  // up to 50 in all.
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
  // The saved upload's name: the instance's mark (16 hex digits and "_"), 32 hex digits, ".mp4".
  EXPECT_EQ(raw.file_name.size(), 17u + 32u + 4u);
  EXPECT_TRUE(peer().compare_object(raw.asset_id, first).identical);
  // The project was sent as a form field and has to reach every asset of the task, not just the
  // original.
  for (const auto& asset : assets_of(form_task)) EXPECT_EQ(asset.project_id, "project-7") << asset.category;
  EXPECT_EQ(assets_of(socket_task).size(), 3u);
}

TEST_F(JobWorkerTest, MultipartOriginalWithAPartFailingTwice) {
  // Well below the size of the clip made next, so its original is sent in parts.
  peer().set_multipart_threshold(5 * 1024 * 1024);
  // About 23 MB of raw video: three parts.
  const fs::path source = home.path() / "big.avi";
  // Raw yuv420p takes 1.5 bytes a pixel: 320 x 240 x 1.5 x 25 frames x 8 seconds is 23,040,000
  // bytes, plus the sound.
  make_clip(source, {"-c:v", "rawvideo", "-pix_fmt", "yuv420p", "-c:a", "pcm_s16le"}, "320x240", 8);
  // Part 2 is answered with status 500 twice, so its third request is the first that can succeed.
  peer().add_part_fault(2, MediaPeer::Fault::answer(500, 2));
  start();
  const std::string id = submit(source);
  const std::string task_id = check_complete_run(follow(id));

  const auto tries = peer().part_requests(2);
  ASSERT_EQ(tries.size(), 3u);
  // The pause runs from the end of one try to the arrival of the next: about 1 second first, then
  // about 2. The limits leave 50 ms of slack for timing.
  EXPECT_GE(tries[1].received_ms - tries[0].completed_ms, 950);
  EXPECT_GE(tries[2].received_ms - tries[1].completed_ms, 1950);
  const auto raw = assets_of(task_id).at(0);
  EXPECT_EQ(raw.strategy, "MULTIPART");
  EXPECT_EQ(raw.part_count, 3);
  EXPECT_TRUE(peer().compare_object(raw.asset_id, source).identical);
}

// Goes through the causes one by one, each with a fresh service and a peer that has been reset,
// and compares the start of the error message.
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
      {"part failing three times",
       {},
       [this] {
         // With no lower limit even this one-second clip is sent in parts, which the expected
         // "Part 1" message depends on.
         peer().set_multipart_threshold(0);
         // Three failures use up the tries for a part; the multipart test above shows that two do
         // not.
         peer().add_part_fault(1, MediaPeer::Fault::answer(500, 3));
       },
       "Part 1 failed: 500 - "},
  };
  const fs::path source = clip("clip.mp4");
  for (const Case& c : cases) {
    // Has to come before arrange(), because a reset afterwards would wipe the fault just set up.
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
      // Without a token the job has to end before any upload request is made.
      EXPECT_TRUE(peer().media_requests("upload").empty());
    }
    // start() constructs the new process before its assignment destroys the old one, so without
    // this two services would share one home folder for a moment.
    service.reset();
  }
}

TEST_F(JobWorkerTest, MissingInputAndCancelledWhileQueued) {
  start();
  // Larger and longer than the others, to keep the worker busy while the two jobs behind it are
  // changed.
  const fs::path slow = clip("slow.mp4", "1280x720", 6);
  const fs::path gone = clip("gone.mp4");
  const fs::path skipped = clip("skipped.mp4");
  const std::string first = submit(slow);
  const std::string second = submit(gone);
  const std::string third = submit(skipped);
  // Removed after the job was accepted, so the missing file is found when the worker gets to it
  // and not at submission.
  fs::remove(gone);
  ASSERT_EQ(http_request(service->port(), "DELETE", "/job/" + third).status, 200);

  check_complete_run(follow(first));
  const auto failed = follow(second);
  ASSERT_FALSE(failed.empty());
  EXPECT_EQ(failed.back()["error"], "Input file not found: " + gone.string());
  // The cancelled job is skipped: it never reaches "transcoding".
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_EQ(job(third)["status"], "cancelled");
  // Messages about the third job were set aside by follow() while it waited for the first two.
  for (const Json& m : others)
    EXPECT_NE(m["jobId"] == third && m["status"] == "transcoding", true) << m.dump();
}

TEST_F(JobWorkerTest, CancelledWhileTranscodingIsDroppedWhileUploadingStillCompletes) {
  start();
  const fs::path slow = clip("slow.mp4", "1280x720", 6);
  const std::string dropped = submit(slow);
  // Makes sure the encoder is at work before the cancel; sent earlier, the request would meet a
  // job still in the queue.
  wait_for(dropped, [](const Json& m) { return m["status"] == "transcoding"; });
  ASSERT_EQ(http_request(service->port(), "DELETE", "/job/" + dropped).status, 200);

  // Added once the first job is cancelled, so that the delay slows the second job's upload and
  // leaves time for the cancel request.
  peer().add_single_fault(MediaPeer::Fault::delayed(2000));
  const fs::path small = clip("small.mp4");
  const std::string uploaded = submit(small);
  wait_for(uploaded, [](const Json& m) { return m["status"] == "uploading"; });
  ASSERT_EQ(http_request(service->port(), "DELETE", "/job/" + uploaded).status, 200);
  // The cancel request was answered with 200, yet an upload in progress runs to its end and the
  // job reports "complete".
  const auto messages = follow(uploaded);
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.back()["type"], "complete");

  EXPECT_EQ(job(dropped)["status"], "cancelled");
  const std::string log = service->output();
  // The log line shows that the worker itself noticed the cancel, beyond the status having been
  // changed.
  EXPECT_NE(log.find("[Job " + dropped + "] Job was cancelled during transcoding"), std::string::npos);
  // Only the second job reached the media service.
  std::set<std::string> names;
  for (const auto& asset : peer().assets()) names.insert(asset.file_name);
  EXPECT_EQ(names.count("slow.mp4"), 0u);
  EXPECT_EQ(names.count("small.mp4"), 1u);
  // The dropped job's movie went with it; the completed one's stays listed.
  EXPECT_FALSE(fs::exists(home.path() / "slow_transcoded.mp4"));
  EXPECT_TRUE(fs::exists(home.path() / "small_transcoded.mp4"));
}

// One stalled "confirm" answer makes the first job fail on the idle limit; the second job then
// gets a normal answer.
TEST_F(JobWorkerTest, StalledMediaServiceFailsTheJobAndTheNextOneRuns) {
  // The service's own limit (60 s without a byte moving), not a test value.
  peer().stall_answer("confirm", 1);
  start();
  const std::string stalled = submit(clip("first.mp4"));
  const std::string next = submit(clip("second.mp4"));
  // The default of 120 seconds is raised to leave ample room for transcoding plus the 60 seconds
  // of silence.
  const auto messages = follow(stalled, std::chrono::seconds(150));
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.back()["type"], "error");
  EXPECT_NE(messages.back()["error"].get<std::string>().find("No data moved for 60 s: the peer stalled"),
            std::string::npos)
      << messages.back().dump();
  check_complete_run(follow(next));
}

TEST_F(JobWorkerTest, HardwareFailureThenCpuRetry) {
  // The stand-in's NVENC passes its test encode, then fails mid-transcode;
  // libx264 fails once more, so the worker retries on the CPU.
  FakeFfmpeg fake(home.path() / "fake");
  fake.set_listing({"h264_nvenc", "libx264"});
  // Applies to each matching run, whereas fail_once() below is used up by the first libx264 run,
  // so the second one can succeed.
  fake.fail_run("h264_nvenc", "Error reinitializing filters!");
  fake.fail_once("libx264", "Conversion failed!");
  start({{"FFMPEG_PATH", fake.path().string()}});
  const std::string id = submit(clip("clip.mp4"));
  check_complete_run(follow(id));

  std::vector<std::string> encoders;
  for (const auto& call : fake.transcodes()) {
    // Only calls with -progress count as transcodes of the job, which keeps the short test encode
    // out of the list.
    if (std::find(call.begin(), call.end(), "-progress") != call.end())
      encoders.push_back(FakeFfmpeg::encoder_of(call));
  }
  // The first libx264 run is the fallback within the same attempt, the second is the worker's own
  // retry after that attempt failed as a whole.
  EXPECT_EQ(encoders, (std::vector<std::string>{"h264_nvenc", "libx264", "libx264"}));
  const std::string log = service->output();
  EXPECT_NE(log.find("[Job " + id + "] Hardware encoding failed: FFmpeg error: FFmpeg failed with code 1."),
            std::string::npos);
  EXPECT_NE(log.find("[Job " + id + "] CPU encoding succeeded after hardware failure"), std::string::npos);
}

TEST_F(JobWorkerTest, NamedPipeInputFailsAtOnceAndTheNextJobRuns) {
  start();
  const fs::path pipe = home.path() / "stream.mp4";
  // Opening a pipe for reading normally blocks until someone writes to it, and nobody does here. A
  // worker that tried would hang and hold up the next job.
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  const std::string piped = submit(pipe);
  const std::string next = submit(clip("after.mp4"));
  // The short limit is part of the check: the refusal must come promptly, not after an idle
  // timeout.
  const auto messages = follow(piped, std::chrono::seconds(20));
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.back()["type"], "error");
  EXPECT_EQ(messages.back()["error"], "Input is not a regular file: " + pipe.string());
  check_complete_run(follow(next));
}

TEST_F(JobWorkerTest, CancelDuringTheFfmpegCheckStands) {
  const fs::path slow = home.path() / "slow-ffmpeg";
  // The script delays only the version query, by 2 seconds, and hands other calls to the real
  // program. The spaces around the arguments let the pattern match -version as a whole word, even
  // in first or last place.
  write_file(
      slow,
      "#!/bin/sh\ncase \" $* \" in *\" -version \"*) sleep 2; echo 'ffmpeg version slow'; exit 0;; esac\n"
      "exec /usr/bin/ffmpeg \"$@\"\n");
  // A freshly written file need not be executable, and the service has to run this one.
  fs::permissions(slow, fs::perms::owner_all);
  start({{"FFMPEG_PATH", slow.string()}});
  const std::string cancelled = submit(clip("first.mp4"));
  // Meant to arrive while the version query is still sleeping, before the first job starts to
  // transcode.
  ASSERT_EQ(http_request(service->port(), "DELETE", "/job/" + cancelled).status, 200);
  const std::string next = submit(clip("second.mp4"));
  const std::string task_id = check_complete_run(follow(next));

  // follow() on the second job set the first one's messages aside; among them the only status
  // allowed is "cancelled", so the check finishing later must not overwrite it.
  for (const Json& message : others) {
    if (message["jobId"] == cancelled) {
      EXPECT_EQ(message["status"], "cancelled") << message.dump();
    }
  }
  EXPECT_EQ(job(cancelled)["status"], "cancelled");
  EXPECT_EQ(assets_of(task_id).size(), 3u);
  // Counts all assets at the peer: three for the second job and therefore none for the cancelled
  // one.
  EXPECT_EQ(peer().assets().size(), 3u) << "the cancelled job was uploaded";
}

}  // namespace
}  // namespace vexmoor::testing
