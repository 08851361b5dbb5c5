// Tool location rules, FFmpeg verification, failure diagnosis and the
// hardware-failure test.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "common/errors.hpp"
#include "transcoder/ffmpeg_tools.hpp"
#include "transcoder/transcoder_test_support.hpp"

namespace vexmoor::transcoder::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class FfmpegToolsTest : public ToolSettingsTest {
 protected:
  // Drives the asynchronous verification to its end, so that tests can treat it as a plain call.
  // The lambda may hold the timeout by reference because the loop finishes before this method
  // returns. Only the hang test passes a shorter limit than the default.
  FfmpegVerification verify(std::chrono::milliseconds timeout = VERIFY_TIMEOUT) {
    return run_on_loop([&](asio::io_context& io) { return verify_ffmpeg(io, timeout); });
  }
};

// All rows run in one process with the settings changed in between, so a path remembered from an
// earlier row would show up as a wrong answer in a later one.
TEST_F(FfmpegToolsTest, ToolLocationFollowsTheSettingsAtEveryCall) {
  const std::string missing = (scratch() / "missing").string();
  struct Case {
    std::optional<std::string> ffmpeg;
    std::optional<std::string> ffprobe;
    bool usable;
    // Expected from ffprobe_program(): a configured path is kept even when nothing exists there.
    std::string probe_program;
    // Expected from ffprobe_program_if_exists(): a configured path that does not exist gives way
    // to the bare name, which is looked up on PATH.
    std::string duration_program;
  };
  // Unset and empty settings must behave alike. The third row is the one where the two ffprobe
  // lookups differ: the missing path for one, plain "ffprobe" for the other.
  const Case cases[] = {
      {std::nullopt, std::nullopt, false, "ffprobe", "ffprobe"},
      {"", "", false, "ffprobe", "ffprobe"},
      {missing, missing, false, missing, "ffprobe"},
      {SYSTEM_FFMPEG, SYSTEM_FFPROBE, true, SYSTEM_FFPROBE, SYSTEM_FFPROBE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ffmpeg.value_or("(unset)"));
    use_tools(c.ffmpeg, c.ffprobe);
    EXPECT_EQ(ffmpeg_usable(), c.usable);
    EXPECT_EQ(ffprobe_program(), c.probe_program);
    EXPECT_EQ(ffprobe_program_if_exists(), c.duration_program);
    if (c.usable) {
      EXPECT_EQ(require_ffmpeg(), *c.ffmpeg);
    } else {
      // The inner handler checks the message and rethrows, so that the outer macro can check the
      // type. Without the rethrow the macro would see no exception and report a failure.
      EXPECT_THROW(
          {
            try {
              require_ffmpeg();
            } catch (const FileNotFoundFailure& e) {
              EXPECT_STREQ(e.what(), "FFmpeg not found");
              throw;
            }
          },
          FileNotFoundFailure);
    }
  }
}

TEST_F(FfmpegToolsTest, VerifiesTheSystemFfmpeg) {
  // Leaving ffprobe unset shows that the verification depends on the FFmpeg setting alone.
  use_tools(SYSTEM_FFMPEG, std::nullopt);
  const FfmpegVerification result = verify();
  EXPECT_TRUE(result.working);
  EXPECT_EQ(result.path, SYSTEM_FFMPEG);
  // Stops the test here if there is no version, since the lines below dereference it.
  ASSERT_TRUE(result.version.has_value());
  EXPECT_TRUE(result.version->starts_with("ffmpeg version ")) << *result.version;
  // FFmpeg prints several lines for its version; only the first may end up in the record.
  EXPECT_EQ(result.version->find('\n'), std::string::npos);
  EXPECT_FALSE(result.error.has_value());
  // Comparing the serialised text also pins that a success carries an explicit null error and does
  // not drop the key.
  EXPECT_EQ(
      result.to_json().dump(),
      config::Json(
          {{"working", true}, {"path", SYSTEM_FFMPEG}, {"version", *result.version}, {"error", nullptr}})
          .dump());
}

// No problem may escape as an exception: each one has to come back as a record with the configured
// path, no version and an error text.
TEST_F(FfmpegToolsTest, ReportsEveryProblemInTheRecord) {
  // The file exists, so the check for a missing file passes and the failure comes from trying to
  // start it.
  const fs::path not_executable = scratch() / "plain";
  vexmoor::testing::write_file(not_executable, "#!/bin/sh\n");
  struct Case {
    const char* name;
    std::string path;
    std::string error_prefix;  // the whole error unless `prefix_only`
    // Set where the text goes on with the system's own reason, which is not pinned here. The
    // default lets the other rows leave it out.
    bool prefix_only = false;
  };
  // A death by signal is reported as the negative signal number, so KILL, which is 9, becomes -9.
  // Standard error is quoted unchanged, including its final newline, and "Unknown error" takes its
  // place when the program printed nothing.
  const Case cases[] = {
      {"empty path", "", "FFmpeg path not configured"},
      {"missing file", (scratch() / "nope").string(),
       "FFmpeg not found at: " + (scratch() / "nope").string()},
      {"status 3, silent", write_script(scratch(), "exit3", "exit 3").string(),
       "FFmpeg returned error code 3: Unknown error"},
      {"status 1 with a message",
       write_script(scratch(), "exit1", "printf 'bad build\\n' >&2; exit 1").string(),
       "FFmpeg returned error code 1: bad build\n"},
      {"killed by a signal", write_script(scratch(), "killed", "kill -KILL $$").string(),
       "FFmpeg returned error code -9: Unknown error"},
      {"cannot start", not_executable.string(),
       "Failed to run FFmpeg: Cannot start " + not_executable.string(), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    use_tools(c.path, std::nullopt);
    const FfmpegVerification result = verify();
    EXPECT_FALSE(result.working);
    EXPECT_EQ(result.path, c.path);
    EXPECT_FALSE(result.version.has_value());
    ASSERT_TRUE(result.error.has_value());
    if (c.prefix_only) {
      EXPECT_TRUE(result.error->starts_with(c.error_prefix)) << *result.error;
    } else {
      EXPECT_EQ(*result.error, c.error_prefix);
    }
    EXPECT_EQ(result.to_json()["version"], nullptr);
  }
}

// The script would run for 30 seconds and the limit is 0.3. The bound of 10 seconds leaves room
// for a slow machine, yet still fails if the verification waits for the script to finish.
TEST_F(FfmpegToolsTest, AHangingFfmpegTimesOutAndIsKilled) {
  use_tools(write_script(scratch(), "hang", "sleep 30").string(), std::nullopt);
  const auto start = std::chrono::steady_clock::now();
  const FfmpegVerification result = verify(300ms);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_FALSE(result.working);
  // The optional is compared directly, so a missing error fails the check instead of being
  // dereferenced. The 300 ms limit has to appear in seconds as "0.3s".
  EXPECT_EQ(result.error, "FFmpeg verification timed out (0.3s) - binary may be blocked or corrupted");
}

// Known crash statuses win over whatever standard error says; for other statuses the text is
// searched, and the order of that search matters when several phrases occur.
TEST(FfmpegDiagnosisTest, ReturnCodeThenStandardErrorDecide) {
  const std::string access_violation =
      "Access violation error. FFmpeg crashed due to:\n1. Insufficient memory - Close other applications\n"
      "2. Corrupted video file - Try a different video\n3. GPU driver issue - Update your graphics drivers";
  const std::string crash = std::string("FFmpeg crashed immediately. This usually means:\n") +
                            "1. Visual C++ Redistributable is not installed - Download from: " + REDIST_LINK +
                            "\n2. Antivirus is blocking FFmpeg - Add an exception for the app\n"
                            "3. FFmpeg binary is corrupted - Try reinstalling the app";
  const std::string missing_dll = std::string("Missing DLL error. Required libraries not found:\n") +
                                  "1. Install Visual C++ Redistributable: " + REDIST_LINK +
                                  "\n2. Restart your computer after installation";
  // Crash statuses arrive signed or unsigned and must mean the same: -1073741819 + 4294967296 =
  // 3221225477, and both rows expect the access violation text. An unknown negative status is
  // printed in unsigned form, so -11 becomes 4294967285. Rows with two phrases fix the precedence:
  // a full disk beats a missing file, and a missing file beats a filter error. "Invalid argument"
  // counts as a hardware problem in the row that names a hardware encoder, but not on its own.
  const std::tuple<long long, const char*, std::string> cases[] = {
      {2981212593LL, "", crash},
      {-1313754703LL, "No such file or directory", crash},  // 0xB1B1B1B1 as a signed status
      {2981409195LL, "", crash},
      {-1073741819LL, "", access_violation},
      {3221225477LL, "Permission denied", access_violation},
      {3221225781LL, "", missing_dll},
      {1, "x.mp4: No such file or directory", "Input file not found or inaccessible"},
      {1, "No such file or directory\nError reinitializing filters!", "Input file not found or inaccessible"},
      {1, "open: Permission denied", "Permission denied - check file/folder permissions"},
      {1, "av_interleaved_write_frame(): No space left on device",
       "Cannot write the output file: the disk is full or the file is too large"},
      {1, "Error writing trailer of out.mp4: File too large\nNo such file or directory",
       "Cannot write the output file: the disk is full or the file is too large"},
      {1, "Codec not found", "Required video codec not available in this FFmpeg build"},
      {1, "Unknown encoder 'h264_x': encoder not found",
       "Required video codec not available in this FFmpeg build"},
      {1, "Invalid data found when processing input", "Input video file appears to be corrupted"},
      {1, "invalid NAL unit size", "Input video file appears to be corrupted"},
      {1, "Out of memory", "Insufficient memory - close other applications and try again"},
      {1, "Cannot allocate memory", "Insufficient memory - close other applications and try again"},
      {1, "Error reinitializing filters!", "HWACCEL_FILTER_ERROR: Hardware filter chain failed"},
      {1, "Function not implemented",
       "HWACCEL_NOT_IMPLEMENTED: Hardware acceleration not supported for this input"},
      {1, "[h264_qsv] Invalid argument", "HWACCEL_INVALID_ARGUMENT: Hardware encoder configuration error"},
      {1, "Invalid argument", "FFmpeg failed with code 1. Check logs for details."},
      {1, "Hwaccel init Failed", "HWACCEL_INIT_FAILED: Hardware acceleration initialization failed"},
      {-11, "", "FFmpeg failed with code 4294967285. Check logs for details."},
      {255, "", "FFmpeg failed with code 255. Check logs for details."},
  };
  for (const auto& [code, error, expected] : cases) {
    // The loop has no trace scope, so the status and the error text are added to the message to
    // identify a failing row.
    EXPECT_EQ(get_ffmpeg_error_diagnosis(code, error), expected) << code << " / " << error;
  }
}

// Feeds diagnosis texts to the check that tells hardware failures from others.
TEST(FfmpegDiagnosisTest, HardwareFailureMarkers) {
  // Matching ignores case, for the keys as well as for the readable phrases. The access violation
  // row takes its text from the diagnosis function itself, so rewording that text without adapting
  // the markers fails here. Damaged input, a generic failure and an empty text must not count as
  // hardware trouble.
  const std::pair<std::string, bool> cases[] = {
      {"FFmpeg error: HWACCEL_INIT_FAILED: Hardware acceleration initialization failed", true},
      {"FFmpeg error: HWACCEL_FILTER_ERROR: Hardware filter chain failed", true},
      {"hwaccel_not_implemented", true},
      {"FFmpeg error: HWACCEL_INVALID_ARGUMENT: Hardware encoder configuration error", true},
      {get_ffmpeg_error_diagnosis(-1073741819LL, ""), true},
      {"a HARDWARE FILTER CHAIN FAILED somewhere", true},
      {"FFmpeg error: Input video file appears to be corrupted", false},
      {"FFmpeg failed with code 1. Check logs for details.", false},
      {"", false},
  };
  for (const auto& [diagnosis, expected] : cases)
    EXPECT_EQ(is_hwaccel_error(diagnosis), expected) << diagnosis;
}

}  // namespace
}  // namespace vexmoor::transcoder::test
