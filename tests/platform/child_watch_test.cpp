// What ties children to the service: a service killed outright (SIGKILL)
// takes every process it started with it within 2 s, quiet or not. Where a
// watcher process stands in for the parent-death signal
// (VEXMOOR_PORTABLE_CHILDREN, as on macOS), each child has one that holds
// nothing of the service but its pipe, it ends the child's whole process
// group (what FFmpeg started too; the signal reaches FFmpeg only), and no
// watcher outlives its child.
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "jobqueue/job_worker_fixture.hpp"
#include "support/checks.hpp"

namespace vexmoor::testing::child_watch_case {
namespace {

constexpr bool WATCHED = VEXMOOR_PORTABLE_CHILDREN != 0;

// Fields 2 and 4 of /proc/<pid>/stat: the state and the parent's id.
struct ProcessState {
  char state = '?';
  pid_t parent = 0;
};

std::optional<ProcessState> state_of(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(file, stat)) return std::nullopt;
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  ProcessState state;
  fields >> state.state >> state.parent;
  return state;
}

// A zombie waiting for a parent that is gone counts as gone.
bool gone(pid_t pid) {
  const auto state = state_of(pid);
  return !state || state->state == 'Z';
}

// Every process whose parent is `parent`, zombies too.
std::set<pid_t> children_of(pid_t parent) {
  std::set<pid_t> children;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::stoi(name);
    if (const auto state = state_of(pid); state && state->parent == parent) children.insert(pid);
  }
  return children;
}

std::size_t open_descriptors(pid_t pid) {
  std::size_t count = 0;
  std::error_code ec;
  for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end;
       it.increment(ec))
    ++count;
  return count;
}

// A stand-in FFmpeg whose transcode starts a sleep of its own, records both
// ids and then sleeps itself.
constexpr const char* LINGERING_FFMPEG = R"(#!/bin/sh
D=$(dirname "$0")
case " $* " in *" -version "*) echo "ffmpeg version stand-in"; exit 0;; esac
case " $* " in *" -encoders "*) printf 'Encoders:\n ------\n V....D libx264  H.264 encoder\n'; exit 0;; esac
sleep 60 &
echo "$$ $!" >> "$D/runs"
exec sleep 60
)";

class ChildWatchTest : public ::testing::TestWithParam<bool> {
 protected:
  ChildWatchTest() {
    write_file(home.path() / "ffmpeg", LINGERING_FFMPEG);
    fs::permissions(home.path() / "ffmpeg", fs::perms::owner_all);
    make_clip(home.path() / "clip.mp4", {"-c:v", "libx264", "-preset", "ultrafast"});
  }

  // Starts the service and a transcode, and returns the ids of the stand-in
  // and of its own sleep once both run.
  std::pair<pid_t, pid_t> start_hanging_transcode(bool quiet) {
    ServiceProcess::Options options;
    options.env = {{"FFMPEG_PATH", (home.path() / "ffmpeg").string()}, {"FFPROBE_PATH", SYSTEM_FFPROBE}};
    service = std::make_unique<ServiceProcess>(home.path(), options);
    const Json settings = {{"background", quiet}};
    const auto saved = http_request(service->port(), "PUT", "/settings",
                                    {{"Content-Type", "application/json"}}, settings.dump());
    EXPECT_EQ(saved.status, 200) << saved.body;
    const Json body = {{"file_path", (home.path() / "clip.mp4").string()}, {"playlist_id", "p"}};
    const auto created = http_request(service->port(), "POST", "/transcode",
                                      {{"Content-Type", "application/json"}}, body.dump());
    EXPECT_EQ(created.status, 200) << created.body;
    pid_t ffmpeg = 0;
    pid_t sleep = 0;
    EXPECT_TRUE(poll_until(
        [&] {
          std::ifstream runs(home.path() / "runs");
          return static_cast<bool>(runs >> ffmpeg >> sleep);
        },
        std::chrono::seconds(30)))
        << service->output();
    return {ffmpeg, sleep};
  }

  TempDir home;
  std::unique_ptr<ServiceProcess> service;
};

TEST_P(ChildWatchTest, AKilledServiceTakesEveryProcessItStartedWithinTwoSeconds) {
  const bool quiet = GetParam();
  const auto [ffmpeg, sleep] = start_hanging_transcode(quiet);
  ASSERT_NE(ffmpeg, 0);
  // FFmpeg and its watcher, and nothing else once the watchers of the checks
  // before it are reaped.
  std::set<pid_t> started;
  EXPECT_TRUE(poll_until(
      [&] {
        started = children_of(service->pid());
        return started.size() == (WATCHED ? 2u : 1u);
      },
      std::chrono::seconds(5)))
      << started.size() << " children";
  ASSERT_TRUE(started.count(ffmpeg)) << "FFmpeg " << ffmpeg << " is not the service's child";
  for (const pid_t watcher : started) {
    if (watcher == ffmpeg) continue;
    EXPECT_EQ(open_descriptors(watcher), 1u) << "the watcher " << watcher << " holds more than its pipe";
  }

  ASSERT_EQ(::kill(service->pid(), SIGKILL), 0);
  ASSERT_TRUE(service->wait_exit(std::chrono::seconds(5)).has_value());
  std::set<pid_t> expected_gone = started;
  if (WATCHED) expected_gone.insert(sleep);
  for (const pid_t pid : expected_gone) {
    EXPECT_TRUE(
        poll_until([pid] { return gone(pid); }, std::chrono::seconds(2), std::chrono::milliseconds(10)))
        << "process " << pid << " outlived the service";
  }
  if (!gone(sleep)) ::kill(sleep, SIGKILL);
}

INSTANTIATE_TEST_SUITE_P(Priorities, ChildWatchTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& quiet) {
                           return quiet.param ? "Quiet" : "Normal";
                         });

// Short children one after another, as encoder detection runs them: once the
// loop is done, nothing this process started is left, not even unreaped.
TEST(ChildWatchLoopTest, NoChildOrWatcherOutlivesTheLoop) {
  const std::set<pid_t> before = children_of(::getpid());
  std::size_t most_running = 0;
  transcoder::test::run_on_loop([&](asio::io_context& io) -> Task<void> {
    for (int run = 0; run < 20; ++run) {
      transcoder::ProcessOptions options;
      options.argv = {"/bin/sh", "-c", run % 2 ? "exit 0" : "echo out; echo err >&2; exit 3"};
      const auto result = co_await transcoder::run_process(io, std::move(options));
      EXPECT_EQ(result.exit_code, run % 2 ? 0 : 3);
      most_running = std::max(most_running, children_of(::getpid()).size());
    }
  });
  EXPECT_EQ(children_of(::getpid()), before);
  // At most the last watcher waits for its reaping while the next child starts.
  EXPECT_LE(most_running, before.size() + (WATCHED ? 1u : 0u));
}

}  // namespace
}  // namespace vexmoor::testing::child_watch_case
