// The job queue in process, with a broadcaster that records what it is given.
#include "jobqueue/job_queue.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <tuple>
#include <unordered_map>

#include "api/job_json.hpp"
#include "common/errors.hpp"
#include "common/working_files.hpp"
#include "config/settings.hpp"
#include "support/temp_env.hpp"

namespace vexmoor::jobqueue {
namespace {

using testing::TempDir;

// Keeps the message each change makes, as the clients would get it.
struct RecordingBroadcaster final : Broadcaster {
  // Messages stay in call order. Tests index, erase, clear and count them, so one extra or missing
  // broadcast shifts what a later check looks at.
  std::vector<Json> messages;
  Task<void> broadcast_job(JobEvent event) override {
    messages.push_back(api::job_change_message(event));
    co_return;
  }
  // Holds the type alone, because tests count queue messages and never read more from them.
  Task<void> broadcast_queue() override {
    messages.push_back({{"type", "queue"}});
    co_return;
  }
};

// Shared set-up: each test has its own folder, database and event loop. The loop stands still
// between calls, so a coroutine advances only while run() or a test's own run_for drives it.
class JobQueueTest : public ::testing::Test {
 protected:
  // The home folder and the settings are set before the queue is built, so the values the tests
  // expect, such as preset "medium" and 1920 x 1080, come from a default Settings and not from the
  // machine.
  void SetUp() override {
    env.set("HOME", dir.path().string());
    config::reset_settings_for_tests(config::Settings{});
    queue = std::make_unique<JobQueue>(io, dir.path() / "jobs.db", broadcaster);
    queue->start();
    video = (dir.path() / "clip.mov").string();
    // Five bytes, the file_size that the first queue test expects. The queue needs an existing
    // file to accept a job, not a playable one.
    testing::write_file(video, "12345");
  }
  // Settings are shared by the whole process. Without this reset a preset changed in one test
  // would reach the next.
  void TearDown() override { config::reset_settings_for_tests(); }

  // Runs a coroutine to its end from plain test code. A small wrapper coroutine awaits the task
  // and puts its value in a local, which it may capture by reference because this function does
  // not return until the loop has run.
  template <class T>
  T run(Task<T> task) {
    std::optional<T> result;
    asio::co_spawn(
        io, [&]() -> Task<void> { result = co_await std::move(task); }, asio::detached);
    // An io_context that ran out of work counts as stopped, and a later run_for would return at
    // once. Each call therefore has to restart it first.
    io.restart();
    // Ten seconds is a limit, not a wait: run_for returns as soon as no work is left. It drives
    // everything pending on the loop, not just this task, which the resume check in the pause test
    // relies on.
    io.run_for(std::chrono::seconds(10));
    return *result;
  }
  // There is no value to show that a void task finished, so the flag does. A task that does not
  // reach its end within the ten seconds leaves it false and fails the test.
  void run(Task<void> task) {
    bool done = false;
    asio::co_spawn(
        io,
        [&]() -> Task<void> {
          co_await std::move(task);
          done = true;
        },
        asio::detached);
    io.restart();
    io.run_for(std::chrono::seconds(10));
    // ASSERT_TRUE returns from this helper alone. The calling test is marked as failed but goes on
    // with its next line.
    ASSERT_TRUE(done);
  }
  // The other fields stay unset, and an update leaves unset fields as they are. That is how a job
  // can go to error and still keep its progress and media id.
  JobUpdate with_status(const char* s) {
    JobUpdate u;
    u.status = s;
    return u;
  }

  TempDir dir;
  testing::ScopedEnv env;
  asio::io_context io;
  RecordingBroadcaster broadcaster;
  std::unique_ptr<JobQueue> queue;
  std::string video;
};

TEST(FormatTest, DurationsAndSizes) {
  // The unit is chosen before rounding. 59.999 is below a minute, so it stays in seconds and
  // rounds to "60.00s"; 119.96 is one minute and 59.96 seconds, and the rest rounds to "1m 60.0s".
  const std::vector<std::pair<double, std::string>> durations = {{0.25, "250ms"},    {0.0, "0ms"},
                                                                 {12.5, "12.50s"},   {59.999, "60.00s"},
                                                                 {125.3, "2m 5.3s"}, {119.96, "1m 60.0s"}};
  for (const auto& [seconds, text] : durations) EXPECT_EQ(format_duration(seconds), text) << seconds;
  // Units change at exact powers of 1024, so 1023 is still bytes. GB is the largest unit, with two
  // decimals: 5LL << 40 is 5 * 1024 GB and prints as 5120.00 GB.
  const std::vector<std::pair<std::int64_t, std::string>> sizes = {
      {512, "512 B"},      {1023, "1023 B"},        {1024, "1.0 KB"},        {1536, "1.5 KB"},
      {1048576, "1.0 MB"}, {1073741824, "1.00 GB"}, {1610612736, "1.50 GB"}, {5LL << 40, "5120.00 GB"},
  };
  for (const auto& [bytes, text] : sizes) EXPECT_EQ(format_size(bytes), text) << bytes;
}

TEST_F(JobQueueTest, AddJobTakesSettingsOrTheUserDefaults) {
  // The change is made through the reference that get_settings returns, and before add_job, which
  // reads the defaults when the job is created.
  config::get_settings().quality.preset = "slow";
  const auto id = queue->add_job(video, "pl", std::string("proj"), Json{{"crf", 18}});
  EXPECT_TRUE(std::regex_match(id, std::regex("job-[0-9a-f]{12}")));
  const JobData* job = queue->get_job(id);
  ASSERT_NE(job, nullptr);
  // Three sources meet in one job: crf comes from the settings passed in, preset from the changed
  // user default, and max_width from the untouched default.
  EXPECT_EQ(job->crf, 18);
  EXPECT_EQ(job->preset, "slow");
  EXPECT_EQ(job->max_width, 1920);
  EXPECT_EQ(job->file_name, "clip.mov");
  EXPECT_EQ(job->file_size, 5);
  EXPECT_EQ(job->project_id, "proj");
  EXPECT_EQ(queue->queue_size(), 1u);

  // A key that is present but null differs from a missing key: the job gets no preset at all
  // instead of falling back to "slow". An id passed in is used as it is, with no generated one.
  EXPECT_EQ(queue->add_job(video, "pl", std::nullopt, Json{{"preset", nullptr}}, std::string("job-given")),
            "job-given");
  EXPECT_FALSE(queue->get_job("job-given")->preset.has_value());
  // The id is taken, so the store refuses the row. The counts at the end of the test show that the
  // refused job was not listed either.
  EXPECT_THROW(queue->add_job(video, "pl", std::nullopt, std::nullopt, std::string("job-given")), StoreError);

  // Caught by hand because EXPECT_THROW would check the type but not the text.
  try {
    queue->add_job("/no/such/file.mov", "pl", std::nullopt, std::nullopt);
    FAIL() << "expected a failure";
  } catch (const FileNotFoundFailure& e) {
    EXPECT_STREQ(e.what(), "File does not exist: /no/such/file.mov");
  }
  // Whole decimals convert; fractions and decimals beyond 64 bits are refused, not wrapped.
  EXPECT_EQ(queue->get_job(queue->add_job(video, "pl", std::nullopt, Json{{"crf", 20.0}}))->crf, 20);
  // 20.5 has a fraction and the 1e300 pair is far out of range. 0x1p63 is the close case: it is
  // 9223372036854775808, one more than the largest signed 64-bit value, and that largest value
  // itself rounds to 0x1p63 as a double, so a plain "not greater than" check would let it through.
  for (const double crf : {20.5, 1e300, -1e300, 0x1p63}) {
    EXPECT_THROW(queue->add_job(video, "pl", std::nullopt, Json{{"crf", crf}}), InvalidValueFailure) << crf;
  }
  // The three are the first job, job-given and the one with crf 20.0. The refused calls left
  // nothing in the list or in the queue.
  EXPECT_EQ(queue->get_all_jobs().size(), 3u);
  EXPECT_EQ(queue->queue_size(), 3u);
  EXPECT_TRUE(broadcaster.messages.empty());  // creating sends nothing
}

TEST_F(JobQueueTest, UpdatesAreStoredAndBroadcastByStatus) {
  const auto id = queue->add_job(video, "pl", std::nullopt, std::nullopt);
  // One update fills the fields of a progress message, so the whole JSON can be compared below.
  JobUpdate progress;
  progress.status = status::TRANSCODING;
  progress.progress = 40;
  progress.stage = stage::TRANSCODING;
  progress.fps = 31.5;
  progress.eta = "00:12";
  progress.overall = OverallProgress{30, 95.5};
  run(queue->update_job(id, progress));
  // The whole job's percent never goes back, whatever an update says.
  JobUpdate lower;
  // 20 is below the 30 already reached, and no remaining time is given. The percent must hold at
  // 30 while the remaining time is replaced by null, so the two halves follow different rules.
  lower.overall = OverallProgress{20, std::nullopt};
  run(queue->update_job(id, lower));
  JobUpdate done = with_status(status::COMPLETE);
  done.media_id = "task-9";
  done.output_size = 777;
  run(queue->update_job(id, done));
  JobUpdate failed = with_status(status::ERROR);
  failed.error = "";
  run(queue->update_job(id, failed));
  // An unknown id is ignored: it neither throws nor sends a message.
  run(queue->update_job("job-unknown", with_status(status::ERROR)));

  // Five updates were made and four messages arrived, since the one for the unknown id sent none.
  ASSERT_EQ(broadcaster.messages.size(), 4u);
  EXPECT_EQ(broadcaster.messages[0],
            Json::parse(R"({"type": "progress", "jobId": ")" + id +
                        R"(", "status": "transcoding", "progress": 40, "stage": "transcoding", "fps": 31.5,)"
                        R"( "eta": "00:12", "overallProgress": 30, "overallEta": 95.5})"));
  EXPECT_EQ(broadcaster.messages[1]["overallProgress"], 30);
  EXPECT_EQ(broadcaster.messages[1]["overallEta"], nullptr);
  // Dropping the first message moves the rest down by one, so index 1 is now the complete message
  // and index 2 the error.
  broadcaster.messages.erase(broadcaster.messages.begin());
  // The status picks the shape of the message: a complete job reports its media and size and no
  // progress. Duration is sent as null because the update gave none.
  EXPECT_EQ(broadcaster.messages[1],
            Json::parse(R"({"type": "complete", "jobId": ")" + id +
                        R"(", "mediaId": "task-9", "duration": null, "outputSize": 777})"));
  EXPECT_EQ(broadcaster.messages[2]["error"], "Unknown error");

  // The row holds what memory holds.
  JobStore store(dir.path() / "jobs.db");
  // Read through a second connection while the queue still has the file open. Progress 40 and the
  // media id came from earlier updates, so the later status changes must not have cleared them.
  auto row = store.find(id);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->status, "error");
  EXPECT_EQ(row->progress, 40);
  EXPECT_EQ(row->media_id, "task-9");
  EXPECT_EQ(row->output_size, 777);
}

TEST_F(JobQueueTest, CancelRetryAndClear) {
  const auto queued = queue->add_job(video, "pl", std::nullopt, Json{{"crf", 30}});
  // Only the first of these three calls changes anything. The second finds the job already
  // cancelled and the third finds no job, so a single message is sent.
  EXPECT_TRUE(run(queue->cancel_job(queued)));
  EXPECT_FALSE(run(queue->cancel_job(queued)));
  EXPECT_FALSE(run(queue->cancel_job("job-unknown")));
  ASSERT_EQ(broadcaster.messages.size(), 1u);
  EXPECT_EQ(broadcaster.messages[0]["status"], "cancelled");

  // A retry makes a new job with a new id and removes the old one. The crf of 30 was set on the
  // old job, so seeing it on the new one shows that it was carried over.
  const auto retried = queue->retry_job(queued);
  ASSERT_TRUE(retried);
  EXPECT_EQ(queue->get_job(queued), nullptr);
  EXPECT_EQ(queue->get_job(*retried)->crf, 30);
  EXPECT_EQ(queue->get_job(*retried)->status, "queued");
  EXPECT_FALSE(queue->retry_job(*retried));  // queued: not retryable

  // A failed retry keeps the old job.
  const auto gone_input = (dir.path() / "gone.mov").string();
  testing::write_file(gone_input, "x");
  const auto failing = queue->add_job(gone_input, "pl", std::nullopt, std::nullopt);
  run(queue->update_job(failing, with_status(status::ERROR)));
  // The input disappears between the failure and the retry, so making the new job throws. The old
  // job is still listed afterwards, which means it may be dropped only once its replacement has
  // been accepted.
  std::filesystem::remove(gone_input);
  EXPECT_THROW(queue->retry_job(failing), FileNotFoundFailure);
  EXPECT_NE(queue->get_job(failing), nullptr);

  const auto complete = queue->add_job(video, "pl", std::nullopt, std::nullopt);
  run(queue->update_job(complete, with_status(status::COMPLETE)));
  EXPECT_FALSE(run(queue->cancel_job(complete)));
  // Three jobs are listed here: the retried one, still queued, plus the failed and the complete
  // one. Two go and one is left.
  EXPECT_EQ(queue->clear_completed(), 2u);  // the error and the complete job
  EXPECT_EQ(queue->get_all_jobs().size(), 1u);
  EXPECT_EQ(queue->clear_completed(), 0u);
}

// What a retry carries over: a video job is made afresh from the old quality
// alone; a sequence job is the same work again, down to its last setting, its
// quality (even when the defaults changed since) and its project.
TEST_F(JobQueueTest, ARetryKeepsWhatTheJobsRoadReads) {
  // The frame range travels as nested JSON inside the settings, so a retry has to copy it whole
  // and not just the top-level values.
  const Json sequence_info = {{"pattern", "shot.####.exr"}, {"first_frame", 1001}, {"last_frame", 1048}};
  // There is no preset, crf or maxHeight here on purpose of the check below: the job takes them
  // from the defaults when it is added, so on a retry they can come only from the old job and not
  // from these settings.
  const Json sequence_settings = {{"_is_image_sequence", true},
                                  {"_sequence_info", sequence_info},
                                  {"codec", "prores_lt"},
                                  {"startFrame", 1003},
                                  {"layer", "diffuse"},
                                  {"inputColorSpace", "ACEScg"},
                                  {"maxWidth", 1280}};
  // One kind of job and what its retry should hold. An empty retried_project means that the
  // project is dropped.
  struct Case {
    const char* name;
    Json settings;
    Json retried_settings;
    std::optional<std::string> retried_project;
  };
  // In the video case burnIn disappears, and the preset and size limits that were implied become
  // explicit settings. In the last case the flag is the text "yes" and not true, so the job is
  // retried as a video.
  const std::vector<Case> cases = {
      {"video", Json{{"crf", 30}, {"burnIn", true}},
       Json{{"preset", "medium"}, {"crf", 30}, {"maxWidth", 1920}, {"maxHeight", 1080}}, std::nullopt},
      {"sequence", sequence_settings, sequence_settings, "proj-7"},
      // Only a true flag makes a sequence job.
      {"flag not true", Json{{"_is_image_sequence", "yes"}, {"crf", 19}},
       Json{{"preset", "medium"}, {"crf", 19}, {"maxWidth", 1920}, {"maxHeight", 1080}}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous round left changed defaults behind. Without the reset the next job would be
    // created with preset "slow" and not "medium".
    config::reset_settings_for_tests(config::Settings{});
    // Each case starts with the same project, so a missing project after the retry is the work of
    // the retry.
    const auto failed = queue->add_job(video, "pl", std::string("proj-7"), c.settings);
    run(queue->update_job(failed, with_status(status::ERROR)));
    // A copy, not a pointer: the retry removes this job from the queue, and the values are needed
    // after that.
    const JobData before = *queue->get_job(failed);
    // Defaults changed between the failure and the retry do not change the work.
    config::get_settings().quality.preset = "slow";
    // These differ from the values the jobs were created with (crf 30 or 19 where given, height
    // 1080), so a retry that read the defaults again would show up in the comparison.
    config::get_settings().quality.crf = 18;
    config::get_settings().quality.max_height = 720;

    const auto retried = queue->retry_job(failed);
    ASSERT_TRUE(retried);
    EXPECT_EQ(queue->get_job(failed), nullptr);
    // A fresh store reads the row from disk, so the loop below puts the same checks to the job in
    // memory and to the stored one.
    const std::optional<JobData> stored = JobStore(dir.path() / "jobs.db").find(*retried);
    ASSERT_TRUE(stored);
    for (const JobData& job : {*queue->get_job(*retried), *stored}) {
      EXPECT_EQ(job.status, status::QUEUED);
      EXPECT_EQ(job.file_path, video);
      EXPECT_EQ(job.playlist_id, "pl");
      EXPECT_EQ(job.project_id, c.retried_project);
      EXPECT_EQ(job.settings, c.retried_settings);
      // Quality is compared with the old job and not with fixed numbers. For the sequence this is
      // the check that counts, as its settings name only maxWidth.
      EXPECT_EQ(std::tie(job.preset, job.crf, job.max_width, job.max_height),
                std::tie(before.preset, before.crf, before.max_width, before.max_height));
    }
  }
}

TEST_F(JobQueueTest, ClearingDeletesOnlyTheFilesTheServiceMadeThatNoJobNames) {
  namespace fs = std::filesystem;
  // The upload folder lies under the system's temporary folder. Pointing that at the test's own
  // folder makes the directory created below the one the queue treats as its own.
  env.set("TMPDIR", dir.path().string());
  env.set("TMP", dir.path().string());  // Windows' temporary folder
  const fs::path uploads = dir.path() / "vexmoor_uploads";
  fs::create_directories(uploads);
  fs::create_directories(dir.path() / "shot");
  // Creates the file and returns its path as text, the form in which jobs hold paths.
  const auto file = [&](const fs::path& path) {
    testing::write_file(path, "bytes");
    return path.string();
  };
  // Takes a job to a final status. An output is written to disk before the job names it, so its
  // later absence shows a deletion and not a file that never existed.
  const auto finished = [&](const std::string& input, const std::optional<std::string>& output,
                            const char* final_status, const Json& settings = nullptr) {
    const auto id = queue->add_job(input, "pl", std::nullopt, settings);
    JobUpdate update = with_status(final_status);
    if (output) update.output_path = file(*output);
    run(queue->update_job(id, std::move(update)));
    return id;
  };
  // A finished job of an earlier run: stored, not listed.
  const auto earlier_copy = file(uploads / "earlier.mov");
  finished(earlier_copy, (dir.path() / "earlier_transcoded.mp4").string(), status::COMPLETE);
  // A reload takes in unfinished jobs only, so the complete one stays in the database without
  // being listed. It is therefore cleared below but not counted.
  queue = std::make_unique<JobQueue>(io, dir.path() / "jobs.db", broadcaster);
  queue->start();

  const auto copy = file(uploads / "sent.mov");
  finished(copy, (dir.path() / "sent_transcoded.mp4").string(), status::COMPLETE);
  // The input is the user's own file outside the upload folder and must stay. The output made from
  // it goes, even though the job ended in error.
  finished(video, (dir.path() / "clip_transcoded.mp4").string(), status::ERROR);
  const auto frame = file(dir.path() / "shot" / "frame.0001.png");
  // Both files of a sequence job are expected to stay: the frame is the user's, and the video
  // beside it is not removed the way a transcoded output is.
  finished(frame, (dir.path() / "shot" / "_shot_video.mp4").string(), status::COMPLETE,
           Json{{"_is_image_sequence", true}});
  // A copy that a queued job still names stays.
  const auto shared = file(uploads / "shared.mov");
  // This finished job alone would let the copy go. The queued job added next names the same path
  // and keeps it.
  finished(shared, std::nullopt, status::CANCELLED);
  queue->add_job(shared, "pl", std::nullopt, std::nullopt);

  // The four are the jobs for sent.mov, clip.mov, the frame and shared.mov. The job of the earlier
  // run is deleted as well but not counted.
  EXPECT_EQ(queue->clear_completed(), 4u);
  // clear_completed returns before the files are gone, so the loop has to run before the disk is
  // looked at.
  io.restart();
  io.run_for(std::chrono::seconds(10));  // the deletions run off the loop
  for (const fs::path& gone : {fs::path(earlier_copy), dir.path() / "earlier_transcoded.mp4", fs::path(copy),
                               dir.path() / "sent_transcoded.mp4", dir.path() / "clip_transcoded.mp4"})
    EXPECT_FALSE(fs::exists(gone)) << gone;
  for (const fs::path& kept :
       {fs::path(video), fs::path(frame), dir.path() / "shot" / "_shot_video.mp4", fs::path(shared)})
    EXPECT_TRUE(fs::exists(kept)) << kept;
}

TEST_F(JobQueueTest, StartUpSweepDeletesOldUploadsThatNoStoredJobNames) {
  namespace fs = std::filesystem;
  env.set("TMPDIR", dir.path().string());
  env.set("TMP", dir.path().string());  // Windows' temporary folder
  const fs::path uploads = dir.path() / "vexmoor_uploads";
  fs::create_directories(uploads);
  // Shifts the file's time back by the given age. A negative age moves it forward, so -1 hour
  // gives a file dated one hour from now.
  const auto old_file = [&](const std::string& name, std::chrono::hours age) {
    const fs::path path = uploads / name;
    testing::write_file(path, "bytes");
    fs::last_write_time(path, fs::last_write_time(path) - age);
    return path;
  };
  // The prefix marks the uploads of one instance. It is taken under the test's own home folder,
  // before another home is set.
  const std::string mine = upload_name_prefix();
  // Another instance of the same user (another home, or on Windows another
  // APPDATA) shares the folder.
  testing::TempDir other_home;
  std::string theirs;
  {
    testing::ScopedEnv other;
    other.set("HOME", other_home.path().string());
    other.set("APPDATA", other_home.path().string());
    // Asked again under a different home. A prefix kept from the first call would come out equal
    // and fail the check below.
    theirs = upload_name_prefix();
  }
  ASSERT_NE(mine, theirs);
  // The other environment ended with its block, so the first prefix must be back before files are
  // named with it.
  ASSERT_EQ(upload_name_prefix(), mine);
  // Two hours is old enough to be swept, so these three files differ only in whether a stored job
  // names them.
  const fs::path named = old_file(mine + "queued.mov", std::chrono::hours(2));
  const fs::path failed = old_file(mine + "failed.mov", std::chrono::hours(2));
  const fs::path orphan = old_file(mine + "orphan.mov", std::chrono::hours(2));
  const fs::path writing =
      old_file(mine + "writing.mov", -std::chrono::hours(1));  // written during the sweep
  // Old enough and named by no job, but without this instance's prefix. The same goes for the next
  // file, which has no prefix at all.
  const fs::path other_instance = old_file(theirs + "orphan.mov", std::chrono::hours(2));
  const fs::path older_version = old_file("0123456789abcdef0123456789abcdef.mov", std::chrono::hours(2));
  queue->add_job(named.string(), "pl", std::nullopt, std::nullopt);
  const auto id = queue->add_job(failed.string(), "pl", std::nullopt, std::nullopt);
  // The failed job is finished yet still stored, and a retry would need its input, so the sweep
  // must spare that file too.
  run(queue->update_job(id, with_status(status::ERROR)));

  run(queue->sweep_upload_folder());
  // Only this file meets all three conditions: own prefix, old enough, and no stored job that
  // names it.
  EXPECT_FALSE(fs::exists(orphan));
  EXPECT_TRUE(fs::exists(named));
  EXPECT_TRUE(fs::exists(failed));
  EXPECT_TRUE(fs::exists(writing));
  EXPECT_TRUE(fs::exists(other_instance));
  EXPECT_TRUE(fs::exists(older_version));
}

TEST_F(JobQueueTest, RestartReloadsUnfinishedJobsInOrder) {
  // Has settings of its own, to show that the JSON comes back unchanged after the restart.
  const auto first = queue->add_job(video, "pl", std::nullopt, Json{{"_is_image_sequence", true}});
  const auto second = queue->add_job(video, "pl", std::nullopt, std::nullopt);
  const auto busy = queue->add_job(video, "pl", std::nullopt, std::nullopt);
  run(queue->update_job(busy, with_status(status::UPLOADING)));
  const auto encoding = queue->add_job(video, "pl", std::nullopt, std::nullopt);
  run(queue->update_job(encoding, with_status(status::TRANSCODING)));
  const auto finished = queue->add_job(video, "pl", std::nullopt, std::nullopt);
  run(queue->update_job(finished, with_status(status::COMPLETE)));
  // Destroys the old queue first, so the new one starts from what is on disk alone.
  queue.reset();

  queue = std::make_unique<JobQueue>(io, dir.path() / "jobs.db", broadcaster);
  queue->start();
  // Two waiting jobs and two that were running. The complete one is not reloaded.
  EXPECT_EQ(queue->get_all_jobs().size(), 4u);
  EXPECT_EQ(queue->get_job(finished), nullptr);
  // Jobs that were running when the service stopped are failed, stored so,
  // and can be retried like any failed job.
  const std::string interrupted = "Interrupted: the service stopped while this job was running";
  for (const auto& id : {busy, encoding}) {
    EXPECT_EQ(queue->get_job(id)->status, "error") << id;
    EXPECT_EQ(queue->get_job(id)->error, interrupted) << id;
    const auto row = JobStore(dir.path() / "jobs.db").find(id);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->status, "error");
    EXPECT_EQ(row->error, interrupted);
  }
  // The retry is a new job and joins the end of the line, so the checks below expect it after
  // second, although busy was added before it.
  const auto again = queue->retry_job(busy);
  ASSERT_TRUE(again);
  EXPECT_EQ(queue->get_job(*again)->status, "queued");
  EXPECT_EQ(queue->get_job(first)->settings, Json::parse(R"({"_is_image_sequence": true})"));
  EXPECT_EQ(run(queue->next_job_id(std::chrono::milliseconds(10))), first);
  EXPECT_EQ(run(queue->next_job_id(std::chrono::milliseconds(10))), second);
  EXPECT_EQ(run(queue->next_job_id(std::chrono::milliseconds(10))), *again);
  // The line is empty after three ids. The other interrupted job is in error and is not handed
  // out, and the wait ends with no value after its 10 ms.
  EXPECT_EQ(run(queue->next_job_id(std::chrono::milliseconds(10))), std::nullopt);
  // A clear also deletes finished rows of earlier runs, counting only the
  // listed ones (the interrupted job that was not retried).
  EXPECT_EQ(queue->clear_completed(), 1u);
  JobStore store(dir.path() / "jobs.db");
  EXPECT_FALSE(store.find(finished));
  EXPECT_FALSE(store.find(encoding));
}

TEST_F(JobQueueTest, MovesReorderTheWaitingJobsAndTheOrderSurvivesARestart) {
  std::vector<std::string> ids;
  for (int i = 0; i < 4; ++i) ids.push_back(queue->add_job(video, "pl", std::nullopt, std::nullopt));
  // Names for the elements of ids, not copies. They hold only as long as ids is not resized.
  const auto& [a, b, c, d] = std::tie(ids[0], ids[1], ids[2], ids[3]);
  const auto running = queue->add_job(video, "pl", std::nullopt, std::nullopt);
  run(queue->update_job(running, with_status(status::TRANSCODING)));
  // The status change above sent a message. Starting from zero lets the loop compare the size with
  // its count of moves.
  broadcaster.messages.clear();

  using Result = JobQueue::MoveResult;
  // The position is what is asked for, the place is where the job ends up, and the order is the
  // whole line afterwards.
  struct Case {
    std::string id;
    std::uint64_t position;
    Result result;
    std::size_t place;
    std::vector<std::string> order;
  };
  // Each step starts from the order the one before it left. In the second, taking a out of d, a,
  // b, c leaves three jobs, so position 99 becomes place 3, behind c.
  const std::vector<Case> cases = {
      {d, 0, Result::Moved, 0, {d, a, b, c}},
      {a, 99, Result::Moved, 3, {d, b, c, a}},  // past the end: last
      {b, 1, Result::Moved, 1, {d, b, c, a}},   // where it already is
      {c, 0, Result::Moved, 0, {c, d, b, a}},
      {"job-unknown", 0, Result::NotFound, 0, {c, d, b, a}},
      {running, 0, Result::NotQueued, 0, {c, d, b, a}},
  };
  std::size_t moves = 0;
  for (const auto& step : cases) {
    SCOPED_TRACE(step.id + " to " + std::to_string(step.position));
    const auto moved = run(queue->move_job(step.id, step.position));
    EXPECT_EQ(moved.result, step.result);
    if (step.result == Result::Moved) {
      // A move to the place the job already holds counts as well, so the step with b also sends a
      // queue message.
      ++moves;
      EXPECT_EQ(moved.position, step.place);
    }
    EXPECT_EQ(queue->run_order(), step.order);
    EXPECT_EQ(broadcaster.messages.size(), moves);  // one queue message per move, none for a refusal
  }
  // A cancelled job leaves the order; the others close up.
  run(queue->cancel_job(d));
  EXPECT_EQ(queue->queue_positions(), (std::unordered_map<std::string, std::size_t>{{c, 0}, {b, 1}, {a, 2}}));

  const auto added = queue->add_job(video, "pl", std::nullopt, std::nullopt);
  queue.reset();
  queue = std::make_unique<JobQueue>(io, dir.path() / "jobs.db", broadcaster);
  queue->start();
  // The moved order comes back, and the job added after the moves stays last. The one that was
  // transcoding is failed by the restart and is not in line.
  EXPECT_EQ(queue->run_order(), (std::vector<std::string>{c, b, a, added}));
  for (const auto& id : {c, b, a, added})
    EXPECT_EQ(run(queue->next_job_id(std::chrono::milliseconds(10))), id);
}

TEST_F(JobQueueTest, AnOrderStoredByAnOlderReleaseLoadsAndGainsRoomToMove) {
  std::vector<std::string> ids;
  for (int i = 0; i < 4; ++i) ids.push_back(queue->add_job(video, "pl", std::nullopt, std::nullopt));
  const auto& [a, b, c, d] = std::tie(ids[0], ids[1], ids[2], ids[3]);
  queue.reset();
  {
    // What an older release wrote: ranks 0, 1, 2 for the order c, a, d; none
    // for b (its write failed); one for a job that is gone.
    QueueStateStore older(dir.path() / "jobs.db");
    // Clears the ranks the queue wrote itself, so that the table holds nothing but the values set
    // on the next line.
    older.forget_ranks(ids);
    older.set_ranks({{c, 0}, {a, 1}, {d, 2}, {"job-gone", 3}});
  }
  queue = std::make_unique<JobQueue>(io, dir.path() / "jobs.db", broadcaster);
  queue->start();
  // Ranked jobs come first in rank order. b has no rank and goes behind them, although it was
  // added before c and d.
  EXPECT_EQ(queue->run_order(), (std::vector<std::string>{c, a, d, b}));
  EXPECT_EQ(queue->queue_position(b), 3u);
  // Loading also repairs what is stored: b has gained a rank above d's, and the entry for the
  // missing job is gone.
  const auto stored = QueueStateStore(dir.path() / "jobs.db").ranks();
  EXPECT_EQ(stored.size(), 4u);
  EXPECT_FALSE(stored.contains("job-gone"));
  EXPECT_GT(stored.at(b), stored.at(d));

  // Between two ranks one apart there is no room: the neighbours are spread.
  EXPECT_EQ(run(queue->move_job(b, 1)).position, 1u);
  // From c, a, d, b the first move gives c, b, a, d and this one c, d, b, a, the order expected
  // below.
  EXPECT_EQ(run(queue->move_job(d, 1)).position, 1u);
  const auto cancelled = queue->add_job(video, "pl", std::nullopt, std::nullopt);
  run(queue->cancel_job(cancelled));
  EXPECT_EQ(queue->queue_position(cancelled), std::nullopt);
  // The size still counts the cancelled id with the four waiting jobs, while run_order and
  // queue_position leave it out.
  EXPECT_EQ(queue->queue_size(), 5u);  // the worker skips the cancelled id
  const std::vector<std::string> expected = {c, d, b, a};
  EXPECT_EQ(queue->run_order(), expected);
  queue.reset();
  queue = std::make_unique<JobQueue>(io, dir.path() / "jobs.db", broadcaster);
  queue->start();
  EXPECT_EQ(queue->run_order(), expected);
  // Positions count from 0 and agree with run_order after the reload, so the spread ranks were
  // stored and not just held in memory.
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(queue->queue_position(expected[i]), i);
}

TEST_F(JobQueueTest, APausedQueueStartsNoJobUntilResumedAndStaysPausedAfterARestart) {
  const auto first = queue->add_job(video, "pl", std::nullopt, std::nullopt);
  run(queue->set_paused(true));
  EXPECT_TRUE(queue->paused());
  // A job is waiting, yet the call ends empty after 50 ms because the queue is paused.
  EXPECT_EQ(run(queue->next_job_id(std::chrono::milliseconds(50))), std::nullopt);
  // Still accepted while paused.
  const auto second = queue->add_job(video, "pl", std::nullopt, std::nullopt);
  // Puts the later job in front, so the checks after the restart cover the order as well as the
  // pause.
  EXPECT_EQ(run(queue->move_job(second, 0)).result, JobQueue::MoveResult::Moved);

  queue.reset();
  queue = std::make_unique<JobQueue>(io, dir.path() / "jobs.db", broadcaster);
  queue->start();
  EXPECT_TRUE(queue->paused());
  EXPECT_EQ(run(queue->next_job_id(std::chrono::milliseconds(50))), std::nullopt);

  // Resuming wakes a worker that is already waiting.
  std::optional<std::string> taken;
  // Spawning does not run it yet. The next run() starts this waiter before set_paused, as it was
  // queued first, so the resume finds a worker already waiting.
  asio::co_spawn(
      io, [&]() -> Task<void> { taken = co_await queue->next_job_id(std::chrono::seconds(30)); },
      asio::detached);
  const auto started = std::chrono::steady_clock::now();
  // run() returns when the loop has no work left, so the waiter has finished too and taken can be
  // read.
  run(queue->set_paused(false));
  EXPECT_EQ(taken, second);
  // The waiter would wait for 30 seconds, so without a wake-up run() would use its full ten. Less
  // than that shows that the resume ended the wait.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  EXPECT_FALSE(queue->paused());
  EXPECT_EQ(run(queue->next_job_id(std::chrono::milliseconds(10))), first);
  // The broadcaster belongs to the fixture and outlives the rebuilt queue, so the count covers
  // both sides of the restart.
  EXPECT_EQ(std::count_if(broadcaster.messages.begin(), broadcaster.messages.end(),
                          [](const Json& m) { return m["type"] == "queue"; }),
            3);  // pause, move, resume
}

}  // namespace
}  // namespace vexmoor::jobqueue
