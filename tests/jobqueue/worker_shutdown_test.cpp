// Stopping or killing the service while FFmpeg works: the service ends
// promptly and leaves no FFmpeg behind. A stand-in FFmpeg offers NVENC, whose
// encodes (or, on demand, test encodes) never finish by themselves.
#include <signal.h>

#include <fstream>
#include <thread>

#include "jobqueue/job_worker_fixture.hpp"

namespace vexmoor::testing {
namespace {

class WorkerShutdownTest : public ::testing::Test {
 protected:
  WorkerShutdownTest() {
    // Every run that would take long records its pid and becomes a sleep.
    const std::string script = R"(#!/bin/sh
D=$(dirname "$0")
case " $* " in *" -version "*) echo "ffmpeg version stand-in"; exit 0;; esac
case " $* " in *" -encoders "*) printf 'Encoders:\n ------\n V....D h264_nvenc  H.264 encoder\n V....D libx264  H.264 encoder\n'; exit 0;; esac
case " $* " in *" -f null "*) [ -e "$D/hang_detection" ] || exit 0;; esac
echo $$ >> "$D/pids"
exec sleep 60
)";
    write_file(home.path() / "ffmpeg", script);
    fs::permissions(home.path() / "ffmpeg", fs::perms::owner_all);
    make_clip(home.path() / "clip.mp4", {"-c:v", "libx264", "-preset", "ultrafast"});
  }

  void start() {
    ServiceProcess::Options options;
    options.env = {{"FFMPEG_PATH", (home.path() / "ffmpeg").string()}, {"FFPROBE_PATH", SYSTEM_FFPROBE}};
    service = std::make_unique<ServiceProcess>(home.path(), options);
    const Json body = {{"file_path", (home.path() / "clip.mp4").string()}, {"playlist_id", "p"}};
    const auto created = http_request(service->port(), "POST", "/transcode",
                                      {{"Content-Type", "application/json"}}, body.dump());
    ASSERT_EQ(created.status, 200) << created.body;
  }

  // Pids of the stand-in runs that were sleeping, once the first one is.
  std::vector<pid_t> wait_for_sleeping_run() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      std::ifstream in(home.path() / "pids");
      std::vector<pid_t> pids;
      for (pid_t pid; in >> pid;) pids.push_back(pid);
      if (!pids.empty()) return pids;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ADD_FAILURE() << "no stand-in run started\n" << service->output();
    return {};
  }

  std::vector<pid_t> recorded_runs() {
    std::ifstream in(home.path() / "pids");
    std::vector<pid_t> pids;
    for (pid_t pid; in >> pid;) pids.push_back(pid);
    return pids;
  }

  // True once none of the runs is alive (zombies of an ended parent count as gone).
  bool all_gone(const std::vector<pid_t>& pids, std::chrono::seconds within) {
    const auto deadline = std::chrono::steady_clock::now() + within;
    while (true) {
      bool alive = false;
      for (pid_t pid : pids) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string skip, state;
        if (stat >> skip >> skip >> state && state != "Z") alive = true;
      }
      if (!alive) return true;
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  TempDir home;
  std::unique_ptr<ServiceProcess> service;
};

TEST_F(WorkerShutdownTest, StopDuringHardwareEncodeOrDetectionEndsPromptlyWithNothingLeft) {
  for (const bool during_detection : {false, true}) {
    SCOPED_TRACE(during_detection ? "during detection" : "during encode");
    fs::remove(home.path() / "pids");
    if (during_detection) write_file(home.path() / "hang_detection", "");
    start();
    ASSERT_FALSE(wait_for_sleeping_run().empty());
    ::kill(service->pid(), SIGTERM);
    // Well inside the host's own 15 s guard, which would otherwise end it.
    const auto code = service->wait_exit(std::chrono::seconds(10));
    ASSERT_TRUE(code.has_value()) << "the service did not stop\n" << service->output();
    EXPECT_EQ(*code, 0);
    EXPECT_TRUE(all_gone(recorded_runs(), std::chrono::seconds(3)));
    EXPECT_EQ(recorded_runs().size(), 1u) << "another FFmpeg was started after the stop";
    service.reset();
  }
}

TEST_F(WorkerShutdownTest, StopDuringASequenceProbeCreatesNoJobAndEndsCleanly) {
  // The request waits on a probe that the stop kills; the handler then goes
  // on to create its job, which a stopping service refuses.
  write_file(home.path() / "ffprobe", "#!/bin/sh\necho $$ >> \"$(dirname \"$0\")/pids\"\nexec sleep 60\n");
  fs::permissions(home.path() / "ffprobe", fs::perms::owner_all);
  for (int n = 1; n <= 3; ++n) write_file(home.path() / "shot" / ("a.000" + std::to_string(n) + ".png"), "");
  ServiceProcess::Options options;
  options.env = {{"FFMPEG_PATH", (home.path() / "ffmpeg").string()},
                 {"FFPROBE_PATH", (home.path() / "ffprobe").string()}};
  service = std::make_unique<ServiceProcess>(home.path(), options);
  HttpResult answer;
  std::thread request([&] {
    const Json body = {{"path", (home.path() / "shot").string()}, {"playlist_id", "p"}};
    try {
      answer = http_request(service->port(), "POST", "/transcode-sequence",
                            {{"Content-Type", "application/json"}}, body.dump());
    } catch (const std::exception&) {
      // The connection closed with the service: no answer to check.
    }
  });
  const auto probes = wait_for_sleeping_run();
  ::kill(service->pid(), SIGTERM);
  const auto code = service->wait_exit(std::chrono::seconds(10));
  request.join();
  ASSERT_TRUE(code.has_value()) << "the service did not stop\n" << service->output();
  EXPECT_EQ(*code, 0) << service->output();
  EXPECT_TRUE(all_gone(probes, std::chrono::seconds(3)));
  // The client hears why, unless the connection closed first.
  if (answer.status != 0) {
    EXPECT_EQ(answer.status, 503) << answer.body;
    EXPECT_EQ(answer.json()["detail"], "The service is stopping");
  }
  EXPECT_EQ(service->output().find("Sequence transcode job created"), std::string::npos) << service->output();
}

TEST_F(WorkerShutdownTest, KilledServiceTakesItsFfmpegWithIt) {
  start();
  const auto pids = wait_for_sleeping_run();
  ASSERT_FALSE(pids.empty());
  ::kill(service->pid(), SIGKILL);
  ASSERT_TRUE(service->wait_exit(std::chrono::seconds(5)).has_value());
  EXPECT_TRUE(all_gone(pids, std::chrono::seconds(5)));
}

}  // namespace
}  // namespace vexmoor::testing
