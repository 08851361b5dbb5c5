// The child-process runner: exit statuses, line splitting, time-outs,
// start failures, descriptor hygiene, reaping, shut-down, loop liveness and
// the priority of children in quiet mode.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/errors.hpp"
#include "config/settings.hpp"
#include "transcoder/process.hpp"
#include "transcoder/transcoder_test_support.hpp"

namespace vexmoor::transcoder::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Lines = std::vector<std::string>;

// The script runs directly in the started shell, so $$ in a script is the process id of the
// runner's own child. Several tests rely on that.
ProcessOptions shell(const std::string& script) {
  ProcessOptions options;
  options.argv = {"/bin/sh", "-c", script};
  return options;
}

// The call returns only when the run has ended, which is why the tests can let their callbacks
// capture local variables by reference.
ProcessResult run(ProcessOptions options) {
  return run_on_loop([&](asio::io_context& io) { return run_process(io, std::move(options)); });
}

struct ExitCase {
  const char* script;
  int exit_code;
};

// A normal exit gives the status itself, and death by a signal gives the negated signal number, so
// SIGKILL (9) is reported as -9 and cannot be mistaken for an exit status.
TEST(ProcessRunnerTest, ReportsExitStatusOrMinusTheSignal) {
  const ExitCase cases[] = {
      {"exit 0", 0},
      {"exit 3", 3},
      {"kill -KILL $$", -SIGKILL},
      {"kill -TERM $$", -SIGTERM},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    const ProcessResult result = run(shell(c.script));
    EXPECT_EQ(result.exit_code, c.exit_code);
    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(running_process_count(), 0u);
  }
}

TEST(ProcessRunnerTest, SplitsBothStreamsAtEveryLineEnd) {
  // The sample holds each kind of line end once, an empty line and a last line without an end. CR
  // LF counts as one end, the empty line is delivered, and "five" is delivered when the stream
  // closes.
  const std::string raw = "one\ntwo\r\nthree\rfour\n\nfive";
  const Lines expected{"one", "two", "three", "four", "", "five"};
  for (const bool on_stderr : {false, true}) {
    SCOPED_TRACE(on_stderr ? "stderr" : "stdout");
    Lines out_lines;
    Lines err_lines;
    // The backslashes are doubled so that the shell's printf, not the C++ compiler, turns them
    // into control characters.
    ProcessOptions options =
        shell(std::string("printf 'one\\ntwo\\r\\nthree\\rfour\\n\\nfive'") + (on_stderr ? " >&2" : ""));
    options.on_stdout_line = [&](std::string_view line) { out_lines.emplace_back(line); };
    options.on_stderr_line = [&](std::string_view line) { err_lines.emplace_back(line); };
    const ProcessResult result = run(std::move(options));
    EXPECT_EQ(on_stderr ? err_lines : out_lines, expected);
    EXPECT_TRUE((on_stderr ? out_lines : err_lines).empty());
    // The kept text is the raw stream; splitting into lines must not alter its line ends.
    EXPECT_EQ(on_stderr ? result.stderr_text : result.stdout_text, raw);
  }
}

TEST(ProcessRunnerTest, CarriageReturnAndLineFeedInSeparateReadsAreOneLineEnd) {
  Lines lines;
  // The pause makes the CR and the LF arrive in separate reads. The splitter must remember the CR
  // across them, or the LF would produce an extra empty line between a and b.
  ProcessOptions options = shell("printf 'a\\r'; sleep 0.3; printf '\\nb\\n'");
  options.on_stdout_line = [&](std::string_view line) { lines.emplace_back(line); };
  run(std::move(options));
  EXPECT_EQ(lines, (Lines{"a", "b"}));
}

TEST(ProcessRunnerTest, DeliversAFiveMegabyteLineWithoutLineEndWhole) {
  // This equals the 5242880 bytes that head produces in the script.
  constexpr std::size_t SIZE = 5 * 1024 * 1024;
  std::vector<std::size_t> lengths;
  bool all_x = true;
  ProcessOptions options = shell("head -c 5242880 /dev/zero | tr '\\000' x");
  options.on_stdout_line = [&](std::string_view line) {
    lengths.push_back(line.size());
    all_x = all_x && line.find_first_not_of('x') == std::string_view::npos;
  };
  const ProcessResult result = run(std::move(options));
  EXPECT_EQ(result.exit_code, 0);
  // A single entry shows that the line came in one call, although a pipe passes on this much data
  // in many reads.
  EXPECT_EQ(lengths, std::vector<std::size_t>{SIZE});
  EXPECT_TRUE(all_x);
  EXPECT_EQ(result.stdout_text.size(), SIZE);
}

TEST(ProcessRunnerTest, KeepFlagsDropTheTextButNotTheLines) {
  Lines out_lines;
  Lines err_lines;
  // The keep flags control just the copies in the result; the callbacks still get both lines.
  ProcessOptions options = shell("echo out; echo err >&2");
  options.keep_stdout = false;
  options.keep_stderr = false;
  options.on_stdout_line = [&](std::string_view line) { out_lines.emplace_back(line); };
  options.on_stderr_line = [&](std::string_view line) { err_lines.emplace_back(line); };
  const ProcessResult result = run(std::move(options));
  EXPECT_EQ(out_lines, Lines{"out"});
  EXPECT_EQ(err_lines, Lines{"err"});
  EXPECT_EQ(result.stdout_text, "");
  EXPECT_EQ(result.stderr_text, "");
}

// True while `pid` runs; a zombie (ended, not yet reaped by its parent) does not count.
bool is_running(const std::string& pid) {
  std::ifstream stat("/proc/" + pid + "/stat");
  std::string line;
  // No stat file means that the process has ended and has been reaped.
  if (!std::getline(stat, line)) return false;
  // The program name stands in parentheses and may itself contain spaces or parentheses, so the
  // search is for the last one. In "12 (sleep) S 1" the state letter is two characters after it.
  const auto close = line.rfind(')');
  return close != std::string::npos && line.substr(close + 2, 1) != "Z";
}

TEST(ProcessRunnerTest, TimeOutKillsTheChildAndWhatItStarted) {
  // The shell's own sleep keeps the pipes open; it must die with the shell.
  ProcessOptions options = shell("sleep 30 & echo $!; wait");
  // Far shorter than the 30-second sleep, so the run can end early only through the time-out.
  options.timeout = 300ms;
  const auto start = Clock::now();
  const ProcessResult result = run(std::move(options));
  EXPECT_TRUE(result.timed_out);
  EXPECT_EQ(result.exit_code, -SIGKILL);
  // Waiting for the pipes to close by themselves would take the full 30 seconds, as the background
  // sleep holds them open.
  EXPECT_LT(Clock::now() - start, 10s);
  EXPECT_EQ(running_process_count(), 0u);
  // The script echoes the id of its background sleep, a grandchild that this process cannot wait
  // for. That is why the check below polls /proc.
  const std::string sleep_pid = result.stdout_text.substr(0, result.stdout_text.find('\n'));
  ASSERT_FALSE(sleep_pid.empty());
  // SIGKILL is on its way; give the kernel time to finish the exit.
  const auto deadline = Clock::now() + 5s;
  while (is_running(sleep_pid) && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(is_running(sleep_pid));
}

TEST(ProcessRunnerTest, ATimeOutThatIsNotReachedChangesNothing) {
  ProcessOptions options = shell("echo done");
  options.timeout = 30s;
  const ProcessResult result = run(std::move(options));
  EXPECT_FALSE(result.timed_out);
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.stdout_text, "done\n");
}

TEST(ProcessRunnerTest, AProgramThatCannotStartThrowsWithTheSystemReason) {
  vexmoor::testing::TempDir dir;
  // The file has a valid script header but is created without execute permission, so the start
  // fails with a different reason than for a missing file.
  const fs::path not_executable = dir.path() / "plain.txt";
  vexmoor::testing::write_file(not_executable, "#!/bin/sh\nexit 0\n");
  struct Case {
    std::string program;
    const char* reason;
  };
  const Case cases[] = {
      {(dir.path() / "missing").string(), "No such file or directory"},
      {"vexmoor-no-such-program-on-path", "No such file or directory"},
      {not_executable.string(), "Permission denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    ProcessOptions options;
    options.argv = {c.program};
    try {
      run(std::move(options));
      // Reached when run returns normally. An exception of another type passes the handler below
      // and fails the test as well.
      ADD_FAILURE() << "no failure";
    } catch (const FileNotFoundFailure& e) {
      // The message has to name both the program and the system's reason, so that a wrong path can
      // be told from a wrong permission.
      EXPECT_NE(std::string(e.what()).find(c.program), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos) << e.what();
    }
    // A failed start must not leave an entry behind in the count of running children.
    EXPECT_EQ(running_process_count(), 0u);
  }
}

TEST(ProcessRunnerTest, ChildInheritsOnlyTheStandardDescriptors) {
  // Opened without close-on-exec on purpose: the runner must close them anyway.
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  // Numbers 0 to 2 belong to the standard streams; a listener with one of those would be replaced
  // in the child and prove nothing.
  ASSERT_GE(listener, 3);
  // Zero initialisation leaves the port at 0, so the kernel picks a free one and parallel test
  // runs do not collide.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  const int plain = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(plain, 3);

  // Tests each descriptor number by stat, so the listing opens nothing itself.
  const ProcessResult result =
      run(shell("i=0; while [ $i -lt 1024 ]; do [ -L /proc/$$/fd/$i ] && echo $i; i=$((i+1)); done"));
  ::close(plain);
  ::close(listener);
  // The script looks at descriptors 0 to 1023 only, so a higher number would let a leak go
  // unnoticed.
  ASSERT_LT(std::max(listener, plain), 1024);
  EXPECT_EQ(result.stdout_text, "0\n1\n2\n");
}

TEST(ProcessRunnerTest, StandardInputIsEmpty) {
  // The count is printed at the end of input, so this also shows that a child without a feeder
  // does not wait on the service's own input.
  const ProcessResult result = run(shell("wc -c"));
  EXPECT_EQ(result.stdout_text, "0\n");
}

TEST(ProcessRunnerTest, LeavesNoZombieBehind) {
  const ProcessResult result = run(shell("echo $$"));
  const std::string pid = result.stdout_text.substr(0, result.stdout_text.find('\n'));
  ASSERT_FALSE(pid.empty());
  // A zombie keeps its /proc entry until it is reaped.
  EXPECT_FALSE(fs::exists("/proc/" + pid));
  EXPECT_EQ(running_process_count(), 0u);
}

TEST(ProcessRunnerTest, AFailingLineCallbackEndsTheRunAfterTheChildIsReaped) {
  ProcessOptions options = shell("echo first; sleep 30");
  // The exception is thrown at the first line, while the child still has 30 seconds to sleep.
  // Ending within 10 seconds shows that the child was killed and not waited out.
  options.on_stdout_line = [](std::string_view) { throw std::runtime_error("callback failed"); };
  const auto start = Clock::now();
  EXPECT_THROW(run(std::move(options)), std::runtime_error);
  EXPECT_LT(Clock::now() - start, 10s);
  EXPECT_EQ(running_process_count(), 0u);
}

struct StopCase {
  const char* name;
  const char* script;
  int exit_code;
};

TEST(ProcessRunnerTest, StopAllProcessesEndsRunningChildren) {
  // In the second script the shell ignores SIGTERM, and its sleeps inherit that, so it ends only
  // by the SIGKILL that follows the grace. It sets the trap before it prints ready, so the stop
  // cannot arrive too early.
  const StopCase cases[] = {
      {"stops on SIGTERM", "echo ready; sleep 30", -SIGTERM},
      {"killed after the grace", "trap '' TERM; echo ready; while :; do sleep 0.1; done", -SIGKILL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    std::optional<ProcessResult> result;
    std::size_t running_when_ready = 0;
    bool stopped = false;
    ProcessOptions options = shell(c.script);
    options.timeout = 60s;  // only a safety net for a broken stop
    // The stop is started from the child's first line, when the child is certain to be running.
    // The count is taken before the stop is spawned, so it must be 1.
    options.on_stdout_line = [&](std::string_view) {
      running_when_ready = running_process_count();
      asio::co_spawn(io, stop_all_processes(io, 300ms), [&](std::exception_ptr) { stopped = true; });
    };
    asio::co_spawn(io, run_process(io, std::move(options)), [&](std::exception_ptr e, ProcessResult r) {
      // After a failure the result stays empty, and the assertion below stops the test before it
      // is read.
      if (!e) result = std::move(r);
    });
    // Returns once both the run and the stop have finished, since both live on this loop.
    io.run();
    ASSERT_TRUE(result.has_value());
    EXPECT_TRUE(stopped);
    EXPECT_EQ(running_when_ready, 1u);
    EXPECT_EQ(result->exit_code, c.exit_code);
    // A child ended by the stop must not look like one that ran into its deadline.
    EXPECT_FALSE(result->timed_out);
    EXPECT_EQ(running_process_count(), 0u);
  }
}

TEST(ProcessRunnerTest, StopAllProcessesWithNothingRunningReturns) {
  run_on_loop([](asio::io_context& io) { return stop_all_processes(io, 100ms); });
  EXPECT_EQ(running_process_count(), 0u);
}

TEST(ProcessRunnerTest, TheLoopKeepsRunningWhileAChildRuns) {
  asio::io_context io;
  bool run_finished = false;
  bool timer_fired_during_run = false;
  asio::steady_timer timer(io, 50ms);
  // The handler notes whether the run was still going when it fired. A runner that blocked the
  // thread until the child ended would hold the 50 ms timer back for the whole second.
  timer.async_wait([&](boost::system::error_code) { timer_fired_during_run = !run_finished; });
  asio::co_spawn(io, run_process(io, shell("sleep 1")),
                 [&](std::exception_ptr, ProcessResult) { run_finished = true; });
  io.run();
  EXPECT_TRUE(run_finished);
  EXPECT_TRUE(timer_fired_during_run);
}

// The child reports its own id, its session, niceness and scheduling policy
// (fields 6, 19 and 41 of /proc/self/stat, read by a child of the child,
// which inherits them; 0 is the normal policy, 5 the idle one) and its I/O
// class as the kernel keeps them. A quiet child leads a session of its own;
// one with a time-out stays at the service's priority.
TEST_F(ToolSettingsTest, QuietModeLowersChildrenWithoutADeadlineButNeverStarvesThem) {
  struct Case {
    config::Json background;  // only a JSON true asks for quiet mode
    bool with_timeout;
    bool lowered;
  };
  // The text "yes" does not switch quiet mode on, and a time-out cancels the lowering even when it
  // is on, since a slowed child could miss its deadline.
  const Case cases[] = {
      {false, false, false}, {"yes", false, false}, {true, false, true}, {true, true, false}};
  // The expected session, niceness and policy of a child that is not lowered; the session and
  // niceness are read from the test process, as they can differ from one machine to the next.
  const std::string own = fmt::format("{} {} 0", ::getsid(0), ::getpriority(PRIO_PROCESS, 0));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.background.dump() + (c.with_timeout ? " with a time-out" : ""));
    config::get_settings().background = c.background;
    ProcessOptions options = shell("echo \"$$ $(cut -d' ' -f6,19,41 /proc/self/stat) $(ionice -p $$)\"");
    if (c.with_timeout) options.timeout = 10s;
    const ProcessResult result = run(std::move(options));
    ASSERT_EQ(result.exit_code, 0) << result.stderr_text;
    std::istringstream seen(result.stdout_text);
    std::string pid, session, niceness, policy, io_class;
    // Reading by words takes just the first word of ionice's answer, which is "idle" or "none:"
    // without the priority that may follow.
    seen >> pid >> session >> niceness >> policy >> io_class;
    if (c.lowered) {
      // A process leads its session when the session id equals its own process id.
      EXPECT_EQ(session, pid) << result.stdout_text;
      // Children run the portable way (as on macOS) get no I/O class.
      const std::string lowered_io = VEXMOOR_PORTABLE_CHILDREN ? "none:" : "idle";
      // Niceness 19 is the weakest, but policy 0 stays the normal one: the child still gets a
      // share of a busy processor, which the idle policy would not ensure.
      EXPECT_EQ(niceness + " " + policy + " " + io_class, "19 0 " + lowered_io) << result.stdout_text;
    } else {
      EXPECT_EQ(session + " " + niceness + " " + policy, own) << result.stdout_text;
      EXPECT_NE(io_class, "idle") << result.stdout_text;
    }
  }
}

}  // namespace
}  // namespace vexmoor::transcoder::test

namespace vexmoor::transcoder::test {
namespace {

// A feeder that writes `total` bytes in chunks and records what happened.
struct FeedRecord {
  // Counts the bytes of completed writes; a refused chunk is not added, even if part of it reached
  // the pipe.
  std::size_t written = 0;
  bool refused = false;
};

// The record is shared because the test reads it after the feeder has gone. The returned lambda is
// a coroutine that reaches its captures through the lambda object, so the function holding it must
// outlive the coroutine.
std::function<Task<void>(ChildInput&)> feed_bytes(std::size_t total, std::shared_ptr<FeedRecord> record) {
  return [total, record](ChildInput& input) -> Task<void> {
    // A chunk of 256 KiB is larger than the usual 64 KiB pipe buffer on Linux, so a write has to
    // wait for the child to read.
    const std::vector<char> chunk(256 * 1024, 'x');
    while (record->written < total) {
      // The last chunk is cut to what remains, so the total is met exactly; 20 MiB takes 80 full
      // chunks.
      const std::size_t n = std::min(chunk.size(), total - record->written);
      // A false result means that the child no longer reads; the feeder then stops quietly instead
      // of throwing.
      if (!co_await input.write(asio::buffer(chunk.data(), n))) {
        record->refused = true;
        co_return;
      }
      record->written += n;
    }
  };
}

TEST(ProcessInputTest, TheChildReadsEveryByteAndSeesTheEnd) {
  auto record = std::make_shared<FeedRecord>();
  ProcessOptions options = shell("wc -c");
  // wc prints its count only at the end of input, so the run can finish only if the pipe is closed
  // after the feeder returns.
  options.feed_stdin = feed_bytes(20u << 20, record);
  const ProcessResult result = run(std::move(options));
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(std::stoul(result.stdout_text), 20u << 20);
  EXPECT_FALSE(record->refused);
}

TEST(ProcessInputTest, AChildThatStopsReadingEndsTheFeedWithoutAFailure) {
  auto record = std::make_shared<FeedRecord>();
  ProcessOptions options = shell("head -c 1000 >/dev/null; exit 4");
  // 64 MiB cannot fit into the pipe after the child has read its 1000 bytes, so the feeder is
  // bound to meet the closed end. The child's own status of 4 must still be reported.
  options.feed_stdin = feed_bytes(64u << 20, record);
  const ProcessResult result = run(std::move(options));
  EXPECT_EQ(result.exit_code, 4);
  EXPECT_TRUE(record->refused);
  EXPECT_LT(record->written, 64u << 20);
}

TEST(ProcessInputTest, AFeederFailureKillsTheChildAndIsRaised) {
  // If the input were merely closed, cat would end and the sleep would hold the run for 30
  // seconds; the 20-second limit below rules that out.
  ProcessOptions options = shell("cat >/dev/null; sleep 30");
  options.feed_stdin = [](ChildInput& input) -> Task<void> {
    // The text lives in the coroutine's frame, so it stays valid while the write is suspended.
    const std::string some(1000, 'y');
    co_await input.write(asio::buffer(some));
    throw RuntimeFailure("Frame 7 (shot.0007.exr) cannot be read: truncated");
  };
  const auto started = Clock::now();
  EXPECT_THROW(
      {
        try {
          run(std::move(options));
        } catch (const RuntimeFailure& e) {
          EXPECT_STREQ(e.what(), "Frame 7 (shot.0007.exr) cannot be read: truncated");
          // Thrown again so that the outer check sees the exception; the inner handler is there to
          // compare the message, which must arrive unchanged.
          throw;
        }
      },
      RuntimeFailure);
  EXPECT_LT(Clock::now() - started, 20s);
  EXPECT_EQ(running_process_count(), 0u);
}

}  // namespace
}  // namespace vexmoor::transcoder::test
