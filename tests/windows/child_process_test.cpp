// Windows child processes through a real child, the stand-in FFmpeg: every
// argument reaches the child's C runtime as it was given, output arrives
// line by line, exit codes come back, a time-out ends a hanging child, a
// program that is not there is said so, and quiet mode starts children in
// the idle priority class; standard input carries what the service writes.
#include <windows.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "common/errors.hpp"
#include "platform/child_process.hpp"
#include "platform/system.hpp"
#include "transcoder/fake_ffmpeg.hpp"
#include "transcoder/process.hpp"
#include "transcoder/transcoder_test_support.hpp"

namespace vexmoor::transcoder::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// GoogleTest builds a new fixture for each test, so control files and recorded calls of one test
// never reach the next.
class WindowsChildProcessTest : public ::testing::Test {
 protected:
  ProcessResult run(std::vector<std::string> args, std::optional<std::chrono::milliseconds> timeout = {}) {
    ProcessOptions options;
    options.argv = {platform::utf8_of(fake_.path())};
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    options.timeout = timeout;
    return run_on_loop([&](asio::io_context& io) { return run_process(io, options); });
  }

  // Must stay declared before fake_, which is built from this folder's path and is destroyed
  // first.
  vexmoor::testing::TempDir scratch_;
  // A folder name with a space and a letter outside the system's code page.
  FakeFfmpeg fake_{scratch_.path() / u8"stand-in Zoë ĳ"};
};

TEST_F(WindowsChildProcessTest, ArgumentsArriveExactlyAsGiven) {
  const std::string output = platform::utf8_of(scratch_.path() / u8"out Zoë ĳ.mp4");
  const std::vector<std::string> args = {"-i",
                                         "C:\\Users\\Zoë\\clip 1.mov",
                                         "",
                                         R"(ab"c)",
                                         R"(C:\my dir\)",
                                         R"(C:\out dir\\)",
                                         R"(a\\\b)",
                                         R"(a\"b)",
                                         "-vf",
                                         R"(drawtext=text='Frame\: 1':x=20)",
                                         "-metadata",
                                         "title=\"Shot 1\" final",
                                         "-c:v",
                                         "h264_nvenc",
                                         output};
  const ProcessResult result = run(args);
  ASSERT_EQ(result.exit_code, 0) << result.stderr_text;
  ASSERT_FALSE(fake_.calls().empty());
  EXPECT_EQ(fake_.calls().back(), args);
  // The child wrote to the path it was given, non-ASCII letters included.
  EXPECT_EQ(vexmoor::testing::read_file(platform::path_from_utf8(output)), "fake h264_nvenc output");
}

TEST_F(WindowsChildProcessTest, OutputLinesAndExitCodeComeBack) {
  fake_.fail_run("h264_nvenc", "[h264_nvenc] No capable devices found");
  std::vector<std::string> lines;
  ProcessOptions options;
  options.argv = {platform::utf8_of(fake_.path()), "-c:v", "h264_nvenc",
                  platform::utf8_of(scratch_.path() / "out.mp4")};
  options.on_stdout_line = [&](std::string_view line) { lines.emplace_back(line); };
  const ProcessResult result = run_on_loop([&](asio::io_context& io) { return run_process(io, options); });
  EXPECT_EQ(result.exit_code, 1);
  // The child's stdout is in text mode and ends lines in "\r\n"; the lines are expected without
  // either character.
  EXPECT_EQ(lines, (std::vector<std::string>{"out_time_us=100000", "progress=continue"}));
  EXPECT_NE(result.stderr_text.find("No capable devices found"), std::string::npos) << result.stderr_text;
}

TEST_F(WindowsChildProcessTest, TimeOutEndsTheHangingChild) {
  fake_.hang_run("h264_nvenc");
  const auto started = std::chrono::steady_clock::now();
  const ProcessResult result =
      run({"-c:v", "h264_nvenc", platform::utf8_of(scratch_.path() / "out.mp4")}, 1500ms);
  EXPECT_TRUE(result.timed_out);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
  const auto hung = fake_.hung_runs();
  ASSERT_EQ(hung.size(), 1u);
  // The child noted its own process id before it went to sleep. A null handle can mean that the
  // process is already gone.
  HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(hung.front()));
  if (process != nullptr) {  // gone entirely is fine too
    // Termination may complete a little later, hence the wait; 5 s is still far less than the
    // sleep a surviving child would have left.
    EXPECT_EQ(WaitForSingleObject(process, 5000), WAIT_OBJECT_0) << "the stand-in still runs";
    CloseHandle(process);
  }
  EXPECT_EQ(running_process_count(), 0u);
}

TEST_F(WindowsChildProcessTest, MissingProgramIsSaidSo) {
  ProcessOptions options;
  options.argv = {platform::utf8_of(scratch_.path() / "no-such-ffmpeg.exe"), "-version"};
  EXPECT_THROW(run_on_loop([&](asio::io_context& io) { return run_process(io, options); }),
               FileNotFoundFailure);
}

TEST_F(WindowsChildProcessTest, QuietModeStartsChildrenInTheIdlePriorityClass) {
  // A hanging child stays alive long enough for its priority class to be read.
  fake_.hang_run("h264_nvenc");
  const std::vector<std::string> argv = {platform::utf8_of(fake_.path()), "-c:v", "h264_nvenc",
                                         platform::utf8_of(scratch_.path() / "out.mp4")};
  for (const auto& [priority, expected] :
       {std::pair{platform::ChildPriority::Normal, static_cast<DWORD>(NORMAL_PRIORITY_CLASS)},
        std::pair{platform::ChildPriority::Background, static_cast<DWORD>(IDLE_PRIORITY_CLASS)}}) {
    SCOPED_TRACE(expected);
    // Declared before the child, so the loop outlives the object that uses it.
    asio::io_context io;
    const auto child = platform::ChildProcess::spawn(io, argv, priority);
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(child->pid()));
    ASSERT_NE(process, nullptr);
    EXPECT_EQ(GetPriorityClass(process), expected);
    CloseHandle(process);
    // Ends this round's child, which would otherwise sleep on for the rest of its 60 s.
    child->kill();
  }
}

TEST_F(WindowsChildProcessTest, StandardInputCarriesEveryByteAndItsEnd) {
  ProcessOptions options;
  options.argv = {platform::utf8_of(fake_.path()), "-f", "rawvideo", "-i", "pipe:0", "out.mp4"};
  constexpr std::size_t TOTAL = 5u << 20;
  options.feed_stdin = [](ChildInput& input) -> Task<void> {
    const std::vector<char> chunk(1u << 20, 'x');
    for (std::size_t sent = 0; sent < TOTAL; sent += chunk.size())
      if (!co_await input.write(asio::buffer(chunk))) co_return;
  };
  const ProcessResult result = run_on_loop([&](asio::io_context& io) { return run_process(io, options); });
  EXPECT_EQ(result.exit_code, 0) << result.stderr_text;
  // Searched for, not compared whole, because progress lines follow the count on stdout.
  EXPECT_NE(result.stdout_text.find("stdin_bytes=" + std::to_string(TOTAL)), std::string::npos)
      << result.stdout_text;
}

}  // namespace
}  // namespace vexmoor::transcoder::test
