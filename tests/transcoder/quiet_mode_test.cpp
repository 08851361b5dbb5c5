// Quiet mode as a job meets it: with "background" true the checks that have
// a deadline (verification, encoder listing, test encodes) run at the
// service's own priority, and only the transcode itself is lowered: niceness
// 19 under the normal policy, in a session (and scheduler group) of its own.
// A stand-in FFmpeg records each call's priority, as the kernel reports it,
// and hands the transcode itself to the real FFmpeg.
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "config/settings.hpp"
#include "transcoder/encoder_detection.hpp"
#include "transcoder/ffmpeg_tools.hpp"
#include "transcoder/process.hpp"
#include "transcoder/transcoder_test_support.hpp"
#include "transcoder/video_transcode.hpp"

namespace vexmoor::transcoder::quiet_case {

namespace fs = std::filesystem;

// Fields 1, 6, 19 and 41 of /proc/<pid>/stat: the id, the session, the
// niceness and the scheduling policy; then the niceness of the scheduler
// group ("-" on a kernel without autogroups). A group is lowered by the
// service just after the start, so a leader of its own session waits for it.
constexpr const char* RECORDING_FFMPEG = R"SH(
case " $* " in
  *" -version "*) kind=verification ;;
  *" -encoders "*) kind=listing ;;
  *color=black*) kind=test_encode ;;
  *) kind=transcode ;;
esac
stat=$(cut -d' ' -f1,6,19,41 /proc/$$/stat)
group_niceness() { cut -d' ' -f3 /proc/$$/autogroup 2>/dev/null || echo -; }
group=$(group_niceness)
if [ "$(cut -d' ' -f6 /proc/$$/stat)" = $$ ]; then
  for _ in 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20; do
    [ "$group" = 19 ] || [ "$group" = - ] && break
    sleep 0.1
    group=$(group_niceness)
  done
fi
echo "$kind $stat $group" >> "$(dirname "$0")/priorities"
case $kind in
  verification) echo "ffmpeg version stand-in"; exit 0 ;;
  listing) printf 'Encoders:\n ------\n V....D h264_nvenc  NVIDIA H.264\n V....D libx264  H.264\n'; exit 0 ;;
  test_encode) echo "No NVIDIA device" >&2; exit 1 ;;
esac
exec /usr/bin/ffmpeg "$@"
)SH";

struct SeenPriority {
  std::string pid, session, niceness, policy, group_niceness;
};

// The last call of each kind.
std::map<std::string, SeenPriority> read_priorities(const fs::path& file) {
  std::map<std::string, SeenPriority> seen;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string kind;
    SeenPriority priority;
    fields >> kind >> priority.pid >> priority.session >> priority.niceness >> priority.policy >>
        priority.group_niceness;
    seen[kind] = priority;
  }
  return seen;
}

class QuietModeTest : public test::ToolSettingsTest {
 protected:
  QuietModeTest() : ffmpeg_(test::write_script(scratch() / "tools", "ffmpeg", RECORDING_FFMPEG)) {
    use_tools(ffmpeg_.string(), test::SYSTEM_FFPROBE);
    config::get_settings().background = true;
    DetectionEnvironment env;
    env.os_name = "Windows";  // a chain without device checks: h264_nvenc is tested
    set_detection_environment_for_tests(env);
  }
  ~QuietModeTest() override { set_detection_environment_for_tests(std::nullopt); }

  fs::path ffmpeg_;
};

TEST_F(QuietModeTest, OnlyTheTranscodeIsLoweredTheTimedChecksRunAtNormalPriority) {
  const FfmpegVerification verified =
      test::run_on_loop([](asio::io_context& io) { return verify_ffmpeg(io); });
  EXPECT_TRUE(verified.working) << verified.error.value_or("");
  TranscodeOptions options;
  options.preset = "ultrafast";
  const std::string output = test::run_on_loop(
      [&](asio::io_context& io) { return transcode_file(io, test::test_media().video.string(), options); });
  EXPECT_TRUE(fs::exists(output));
  std::error_code ignored;
  fs::remove(output, ignored);

  const auto seen = read_priorities(ffmpeg_.parent_path() / "priorities");
  const std::string own_session = std::to_string(::getsid(0));
  const std::string own_niceness = std::to_string(::getpriority(PRIO_PROCESS, 0));
  for (const char* kind : {"verification", "listing", "test_encode"}) {
    SCOPED_TRACE(kind);
    ASSERT_TRUE(seen.contains(kind));
    const SeenPriority& check = seen.at(kind);
    EXPECT_EQ(check.session, own_session);
    EXPECT_EQ(check.niceness, own_niceness);
    EXPECT_EQ(check.policy, "0");
  }
  ASSERT_TRUE(seen.contains("transcode"));
  const SeenPriority& transcode = seen.at("transcode");
  EXPECT_EQ(transcode.session, transcode.pid);
  EXPECT_EQ(transcode.niceness, "19");
  EXPECT_EQ(transcode.policy, "0");
  // The portable way of running children (macOS) knows no scheduler groups.
  if (!VEXMOOR_PORTABLE_CHILDREN && fs::exists("/proc/self/autogroup")) {
    EXPECT_EQ(transcode.group_niceness, "19");
  }
}

// Gone, or a zombie that only waits for whoever adopted it.
bool ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  return text.empty() || text.substr(text.rfind(')') + 2, 1) == "Z";
}

// A session of its own still leads one process group: a stop reaches what
// the child started itself.
TEST_F(QuietModeTest, StoppingAQuietChildEndsWhatItStartedToo) {
  asio::io_context io;
  pid_t grandchild = 0;
  ProcessOptions options;
  options.argv = {"/bin/sh", "-c", "sleep 60 & echo $!; wait"};
  options.on_stdout_line = [&](std::string_view line) {
    grandchild = static_cast<pid_t>(std::stol(std::string(line)));
    asio::co_spawn(io, stop_all_processes(io, std::chrono::milliseconds(300)), asio::detached);
  };
  std::optional<ProcessResult> result;
  asio::co_spawn(io, run_process(io, std::move(options)), [&](std::exception_ptr e, ProcessResult r) {
    if (!e) result = std::move(r);
  });
  io.run();
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->exit_code, -SIGTERM);
  ASSERT_GT(grandchild, 0);
  bool grandchild_ended = false;
  for (int i = 0; i < 50 && !grandchild_ended; ++i) {
    grandchild_ended = ended(grandchild);
    if (!grandchild_ended) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(grandchild_ended);
  if (!grandchild_ended) ::kill(grandchild, SIGKILL);
}

}  // namespace vexmoor::transcoder::quiet_case
