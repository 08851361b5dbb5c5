// The service killed outright (SIGKILL) while a job runs, then started again
// on the same home folder: the job comes back as a visible error that a
// retry turns into a new job that runs to the end.
#include <signal.h>

#include <algorithm>
#include <fstream>
#include <thread>

#include "jobqueue/job_worker_fixture.hpp"
#include "support/checks.hpp"

namespace vexmoor::testing {
namespace {

// Where the job is held when the service is killed.
struct Interruption {
  const char* name;
  const char* status;  // what GET /job/{id} shows at that moment
  bool hang_ffmpeg;    // the transcode never ends; otherwise storage never answers the first PUT
};

void PrintTo(const Interruption& moment, std::ostream* out) {
  *out << moment.name;
}

// A process that no longer runs (a zombie waiting for its new parent counts as gone).
bool gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string skip, state;
  return !(stat >> skip >> skip >> state) || state == "Z";
}

class KilledServiceTest : public JobWorkerTest, public ::testing::WithParamInterface<Interruption> {
 protected:
  bool storage_holds_a_put() {
    const auto requests = peer().proxy_requests();
    return std::any_of(requests.begin(), requests.end(),
                       [](const MediaPeer::ProxyRequest& r) { return r.fault == "stall"; });
  }

  int status_of(const std::string& id) { return http_request(service->port(), "GET", "/job/" + id).status; }
};

TEST_P(KilledServiceTest, RunningJobComesBackAsErrorAndItsRetryCompletes) {
  const Interruption& when = GetParam();
  const fs::path source = clip("clip.mp4");
  FakeFfmpeg fake(home.path() / "fake");
  if (when.hang_ffmpeg) {
    fake.hang_run("libx264");
    start({{"FFMPEG_PATH", fake.path().string()}});
  } else {
    peer().add_fault_any(MediaPeer::Fault::stalled());
    start();
  }
  const std::string id = submit(source);
  ASSERT_TRUE(poll_until([&] {
    if (job(id)["status"] != when.status) return false;
    return when.hang_ffmpeg ? !fake.hung_runs().empty() : storage_holds_a_put();
  })) << "the job never got stuck "
      << when.status << "; it is " << job(id).dump() << "\n"
      << service->output();

  ASSERT_EQ(::kill(service->pid(), SIGKILL), 0);
  ASSERT_EQ(service->wait_exit(std::chrono::seconds(10)), -SIGKILL);
  // FFmpeg dies with the service rather than running on unowned.
  for (pid_t pid : fake.hung_runs()) {
    EXPECT_TRUE(poll_until([pid] { return gone(pid); }, std::chrono::seconds(5))) << "FFmpeg " << pid;
  }

  // Back with the real FFmpeg and a storage that answers.
  start();
  const Json reloaded = job(id);
  EXPECT_EQ(reloaded["status"], "error") << reloaded.dump();
  EXPECT_EQ(reloaded["error"], INTERRUPTED) << reloaded.dump();
  EXPECT_EQ(stored_row(id).rfind("error|", 0), 0u) << stored_row(id);

  const HttpResult retried = http_request(service->port(), "POST", "/job/" + id + "/retry");
  ASSERT_EQ(retried.status, 200) << retried.body;
  const std::string new_id = retried.json()["newJobId"].get<std::string>();
  EXPECT_NE(new_id, id);
  const std::string task_id = check_complete_run(follow(new_id));
  ASSERT_FALSE(task_id.empty());
  const auto assets = assets_of(task_id);
  ASSERT_EQ(assets.size(), 3u);
  for (const auto& asset : assets) EXPECT_TRUE(asset.confirmed) << asset.category;
  EXPECT_TRUE(peer().compare_object(assets[0].asset_id, source).identical);
  EXPECT_TRUE(
      peer().compare_object(assets[2].asset_id, job(new_id)["outputPath"].get<std::string>()).identical);

  // The interrupted row stays stored as an error, and like every finished row
  // it is not loaded again: the next start has nothing to show or run.
  EXPECT_EQ(stored_row(id).rfind("error|", 0), 0u) << stored_row(id);
  service.reset();
  start();
  EXPECT_EQ(status_of(id), 404);
  EXPECT_EQ(status_of(new_id), 404);
  EXPECT_EQ(http_request(service->port(), "GET", "/queue").json()["jobs"], Json::array());
}

INSTANTIATE_TEST_SUITE_P(Moments, KilledServiceTest,
                         ::testing::Values(Interruption{"MidTranscode", "transcoding", true},
                                           Interruption{"MidUpload", "uploading", false}),
                         [](const ::testing::TestParamInfo<Interruption>& moment) {
                           return moment.param.name;
                         });

}  // namespace
}  // namespace vexmoor::testing
