// A retried job continues where its predecessor stopped: the finished movie
// is not encoded again, confirmed assets are not sent again, the rest join
// the same task and a multipart asset sends only the parts storage lacks;
// expired URLs or a changed source start the step (or the job) afresh. The
// real service with a stand-in FFmpeg that counts encodes (libx264 runs are
// the real FFmpeg's), the stand-in media service and its storage proxy.
// Also what a job delivers is checked: bytes changed in transit, a movie
// cut short.
#include <signal.h>
#include <sqlite3.h>

#include <algorithm>
#include <thread>

#include "jobqueue/job_worker_fixture.hpp"
#include "support/checks.hpp"

namespace vexmoor::testing {
namespace {

constexpr std::uint64_t MiB = 1024 * 1024;

class ContinuedRetryTest : public JobWorkerTest {
 protected:
  void SetUp() override {
    JobWorkerTest::SetUp();
    peer().set_multipart_threshold(5 * MiB);
    fake.emplace(home.path() / "fake");
    // About 23 MB of raw video: a RAW asset of three parts; the thumbnail and
    // the movie go whole.
    source = home.path() / "big.avi";
    make_clip(source, {"-c:v", "rawvideo", "-pix_fmt", "yuv420p", "-c:a", "pcm_s16le"}, "320x240", 8);
  }

  void start_service() { start({{"FFMPEG_PATH", fake->path().string()}}); }

  // Encodes FFmpeg ran (test encodes of the detection left out).
  std::size_t encodes() const {
    std::size_t count = 0;
    for (const auto& call : fake->transcodes()) {
      if (std::find(call.begin(), call.end(), "-progress") != call.end()) ++count;
    }
    return count;
  }

  // Runs the first job until it fails; gives its id.
  std::string first_attempt_fails(const std::string& error_start) {
    start_service();
    const std::string id = submit(source);
    const auto messages = follow(id);
    EXPECT_FALSE(messages.empty());
    if (messages.empty()) return id;
    EXPECT_EQ(messages.back()["type"], "error") << messages.back().dump();
    EXPECT_TRUE(messages.back()["error"].get<std::string>().starts_with(error_start))
        << messages.back().dump();
    return id;
  }

  std::string retry(
      const std::string& id, const std::function<void()>& arrange = [] {}) {
    peer().clear_faults();
    peer().clear_overrides();
    peer().clear_requests();
    arrange();
    const HttpResult retried = http_request(service->port(), "POST", "/job/" + id + "/retry");
    EXPECT_EQ(retried.status, 200) << retried.body;
    return retried.json()["newJobId"].get<std::string>();
  }

  // Part numbers of the part PUTs storage received, ascending.
  std::vector<int> parts_sent() {
    std::vector<int> numbers;
    for (const auto& request : peer().proxy_requests()) {
      if (request.method == "PUT" && request.part_number) numbers.push_back(*request.part_number);
    }
    std::sort(numbers.begin(), numbers.end());
    return numbers;
  }

  std::size_t single_puts() {
    const auto singles = peer().single_requests();
    return static_cast<std::size_t>(
        std::count_if(singles.begin(), singles.end(), [](const auto& r) { return r.method == "PUT"; }));
  }

  // Categories of the initiate requests, with the task each one joined.
  std::vector<std::string> initiated() {
    std::vector<std::string> seen;
    for (const auto& request : peer().media_requests("upload")) {
      const Json body = request.json();
      seen.push_back(body["asset_category"].get<std::string>() + "@" +
                     (body.contains("task_id") ? body["task_id"].get<std::string>() : "new"));
    }
    return seen;
  }

  // The task holds one confirmed asset per category, byte-identical to the
  // files the job sent.
  void check_delivered(const std::string& task_id, const std::string& new_id) {
    std::map<std::string, MediaPeer::Asset> confirmed;
    for (const auto& asset : assets_of(task_id)) {
      if (asset.confirmed) {
        EXPECT_TRUE(confirmed.emplace(asset.category, asset).second) << asset.category;
      }
    }
    ASSERT_EQ(confirmed.size(), 3u);
    EXPECT_TRUE(peer().compare_object(confirmed.at("RAW").asset_id, source).identical);
    EXPECT_TRUE(
        peer()
            .compare_object(confirmed.at("TRANSCODED").asset_id, job(new_id)["outputPath"].get<std::string>())
            .identical);
    EXPECT_EQ(peer().tasks().size(), 1u);
  }

  // Runs `sql` on the service's database beside it.
  void change_database(const std::string& sql) {
    sqlite3* db = nullptr;
    const fs::path path = home.path() / ".config" / "vexmoor" / "jobs.db";
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    sqlite3_busy_timeout(db, 5000);
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
  }

  std::optional<FakeFfmpeg> fake;
  fs::path source;
};

// Where the first attempt stops, and what the retry must then send.
struct Stop {
  const char* name;
  std::function<void(MediaPeer&)> arrange;
  const char* error_start;
  bool expire_urls;  // the stored URLs are made to look expired before the retry
  std::vector<int> parts_resent;
  std::size_t singles_resent;
  std::vector<std::string> initiated;  // "CATEGORY@task" with "task" for the earlier task
  std::function<void(MediaPeer&)> before_retry = [](MediaPeer&) {};
};

void PrintTo(const Stop& stop, std::ostream* out) {
  *out << stop.name;
}

class ContinuedRetryStops : public ContinuedRetryTest, public ::testing::WithParamInterface<Stop> {};

TEST_P(ContinuedRetryStops, TheRetrySendsOnlyWhatIsMissingIntoTheSameTask) {
  const Stop& when = GetParam();
  when.arrange(peer());
  const std::string id = first_attempt_fails(when.error_start);
  ASSERT_EQ(encodes(), 1u);
  ASSERT_EQ(peer().tasks().size(), 1u);
  const std::string task_id = peer().tasks()[0].task_id;
  const std::string movie = job(id)["outputPath"].get<std::string>();
  const auto movie_time = fs::last_write_time(movie);
  if (when.expire_urls) change_database("UPDATE upload_assets SET expires_at = 1");

  const std::string new_id = retry(id, [&] { when.before_retry(peer()); });
  const auto messages = follow(new_id);
  EXPECT_EQ(check_complete_run(messages), task_id);
  EXPECT_EQ(encodes(), 1u) << "the finished movie was encoded again";
  EXPECT_EQ(fs::last_write_time(movie), movie_time);
  EXPECT_EQ(parts_sent(), when.parts_resent);
  EXPECT_EQ(single_puts(), when.singles_resent);
  std::vector<std::string> expected_initiates;
  for (std::string entry : when.initiated) {
    if (entry.ends_with("@task")) entry = entry.substr(0, entry.size() - 4) + task_id;
    expected_initiates.push_back(entry);
  }
  EXPECT_EQ(initiated(), expected_initiates);
  check_delivered(task_id, new_id);
  EXPECT_NE(service->output().find("[Job " + new_id + "] Reusing the movie of an earlier attempt"),
            std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Stops, ContinuedRetryStops,
    ::testing::Values(Stop{"LastPartRefused",
                           [](MediaPeer& p) { p.add_part_fault(3, MediaPeer::Fault::answer(500, -1)); },
                           "Part 3 failed: 500",
                           false,
                           {3},
                           2,
                           {"THUMBNAIL@task", "TRANSCODED@task"}},
                      Stop{"MovieRefused",
                           [](MediaPeer& p) {
                             // The thumbnail passes; the movie's PUT is refused.
                             p.add_single_fault(MediaPeer::Fault::delayed(0, 1));
                             p.add_single_fault(MediaPeer::Fault::answer(500, 1));
                           },
                           "Single upload failed: 500",
                           false,
                           {},
                           1,
                           {}},
                      Stop{"ExpiredUrls",
                           [](MediaPeer& p) { p.add_part_fault(3, MediaPeer::Fault::answer(500, -1)); },
                           "Part 3 failed: 500",
                           true,
                           {1, 2, 3},
                           2,
                           {"RAW@task", "THUMBNAIL@task", "TRANSCODED@task"}},
                      // Every part was stored, then the confirm failed; the
                      // continued confirm is refused too, so RAW starts again
                      // in the same task.
                      Stop{"ConfirmRefusedTwice",
                           [](MediaPeer& p) { p.override_answer("confirm", 500, "down"); },
                           "Failed to confirm upload: 500",
                           false,
                           {1, 2, 3},
                           2,
                           {"RAW@task", "THUMBNAIL@task", "TRANSCODED@task"},
                           [](MediaPeer& p) { p.override_answer("confirm", 404, "no such upload"); }}),
    [](const ::testing::TestParamInfo<Stop>& stop) { return std::string(stop.param.name); });

TEST_F(ContinuedRetryTest, AServiceKilledMidTransferContinuesAfterARestart) {
  peer().add_part_fault(2, MediaPeer::Fault::stalled(-1));
  start_service();
  const std::string id = submit(source);
  ASSERT_TRUE(poll_until([&] {
    const auto requests = peer().proxy_requests();
    return std::count_if(requests.begin(), requests.end(), [](const auto& r) {
             return r.part_number && *r.part_number != 2 && r.status == 200;
           }) == 2;
  })) << service->output();
  ASSERT_EQ(::kill(service->pid(), SIGKILL), 0);
  ASSERT_EQ(service->wait_exit(std::chrono::seconds(10)), -SIGKILL);
  const std::string task_id = peer().tasks().at(0).task_id;

  start_service();
  EXPECT_EQ(job(id)["status"], "error");
  const std::string new_id = retry(id);
  EXPECT_EQ(check_complete_run(follow(new_id)), task_id);
  EXPECT_EQ(encodes(), 1u);
  EXPECT_EQ(parts_sent(), std::vector<int>{2});
  check_delivered(task_id, new_id);
}

TEST_F(ContinuedRetryTest, AChangedSourceStartsAfresh) {
  peer().add_part_fault(3, MediaPeer::Fault::answer(500, -1));
  const std::string id = first_attempt_fails("Part 3 failed: 500");
  const std::string first_task = peer().tasks().at(0).task_id;
  // Another recording under the same name.
  make_clip(source, {"-c:v", "rawvideo", "-pix_fmt", "yuv420p", "-c:a", "pcm_s16le"}, "320x240", 9);

  const std::string new_id = retry(id);
  const std::string task_id = check_complete_run(follow(new_id));
  EXPECT_NE(task_id, first_task);
  EXPECT_EQ(encodes(), 2u);
  EXPECT_EQ(parts_sent(), (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(initiated(),
            (std::vector<std::string>{"RAW@new", "THUMBNAIL@" + task_id, "TRANSCODED@" + task_id}));
  EXPECT_NE(service->output().find("[Job " + new_id + "] The source changed since job " + id +
                                   " was created; starting afresh"),
            std::string::npos);
  const auto raw = assets_of(task_id).at(0);
  EXPECT_TRUE(peer().compare_object(raw.asset_id, source).identical);
}

// Jobs of one source write their movie to the same path: a movie another
// job made there since (other sizes) is not this job's to deliver.
TEST_F(ContinuedRetryTest, AMovieAnotherJobReplacedIsEncodedAgain) {
  peer().add_part_fault(3, MediaPeer::Fault::answer(500, -1));
  const std::string id = first_attempt_fails("Part 3 failed: 500");
  const std::string movie = job(id)["outputPath"].get<std::string>();
  peer().clear_faults();
  const std::string other = submit(source, {{"settings", {{"maxWidth", 160}, {"maxHeight", 120}}}});
  check_complete_run(follow(other));
  ASSERT_EQ(encodes(), 2u);
  ASSERT_EQ(job(other)["outputPath"], movie);  // the same path, now 160x120

  const std::string new_id = retry(id);
  const std::string task_id = check_complete_run(follow(new_id));
  EXPECT_EQ(encodes(), 3u) << "the other job's movie was taken for this job's";
  for (const auto& asset : assets_of(task_id)) {
    if (asset.category != "TRANSCODED" || !asset.confirmed) continue;
    ASSERT_TRUE(asset.width);
    EXPECT_EQ(*asset.width, 320);
  }
  EXPECT_NE(
      service->output().find("[Job " + new_id + "] Encoding again: the earlier movie was made otherwise"),
      std::string::npos);
}

TEST_F(ContinuedRetryTest, ASourceChangedWhileTheJobRunsIsNotDelivered) {
  start_service();
  const fs::path small = clip("clip.mp4");
  const std::string id = submit(small);
  // At once: encoding the clip takes far longer than this.
  fs::last_write_time(small, fs::last_write_time(small) - std::chrono::hours(1));
  const auto messages = follow(id);
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.back()["type"], "error");
  EXPECT_EQ(messages.back()["error"], "The source file changed while the job was running");
  EXPECT_TRUE(peer().assets().empty());
}

// Storage's MD5 ETag shows a byte changed on the way: the part (or the
// whole file) goes again and storage ends up holding the file intact.
TEST_F(ContinuedRetryTest, BytesCorruptedInTransitAreSentAgain) {
  peer().add_part_fault(2, MediaPeer::Fault::flipped());
  peer().add_single_fault(MediaPeer::Fault::delayed(0));  // the thumbnail passes
  peer().add_single_fault(MediaPeer::Fault::flipped());   // the movie does not
  start_service();
  const std::string id = submit(source);
  const std::string task_id = check_complete_run(follow(id));
  EXPECT_EQ(peer().part_requests(2).size(), 2u);
  EXPECT_EQ(peer().part_requests(1).size(), 1u);
  EXPECT_EQ(single_puts(), 3u);
  check_delivered(task_id, id);
  const std::string log = service->output();
  EXPECT_NE(log.find("Part 2 was corrupted in transit: storage holds MD5 "), std::string::npos) << log;
  EXPECT_NE(log.find("The upload was corrupted in transit: storage holds MD5 "), std::string::npos) << log;
}

TEST_F(ContinuedRetryTest, AMovieCutShortIsNeverDelivered) {
  fake->short_run("libx264");
  start_service();
  const std::string id = submit(clip("clip.mp4", "320x240", 2));
  const auto messages = follow(id);
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.back()["type"], "error");
  const std::string error = messages.back()["error"].get<std::string>();
  EXPECT_TRUE(error.starts_with("The transcoded movie is shorter than expected: 0.")) << error;
  EXPECT_NE(error.find(" s of 2."), std::string::npos) << error;
  EXPECT_TRUE(peer().assets().empty());
}

}  // namespace
}  // namespace vexmoor::testing
