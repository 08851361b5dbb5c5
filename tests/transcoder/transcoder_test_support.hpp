#pragma once
// Shared helpers of the transcoder tests: driving a coroutine on a local
// event loop, stand-in programs written as shell scripts, settings that
// point at chosen tools, capture of log records, and tiny media files made
// by the system's FFmpeg at test time.
#include <gtest/gtest.h>

#include <exception>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <type_traits>

#include "common/asio.hpp"
#include "support/temp_env.hpp"

namespace vexmoor::transcoder::test {

inline constexpr const char* SYSTEM_FFMPEG = "/usr/bin/ffmpeg";
inline constexpr const char* SYSTEM_FFPROBE = "/usr/bin/ffprobe";

// Runs the coroutine that `make_task(io)` returns on a fresh loop until the
// loop has no more work, and gives back its result (or rethrows).
template <class MakeTask>
auto run_on_loop(MakeTask make_task) {
  using TaskType = std::invoke_result_t<MakeTask, asio::io_context&>;
  using Value = typename TaskType::value_type;
  asio::io_context io;
  std::exception_ptr error;
  if constexpr (std::is_void_v<Value>) {
    asio::co_spawn(io, make_task(io), [&](std::exception_ptr e) { error = e; });
    io.run();
    if (error) std::rethrow_exception(error);
  } else {
    std::optional<Value> result;
    asio::co_spawn(io, make_task(io), [&](std::exception_ptr e, Value value) {
      error = e;
      if (!e) result = std::move(value);
    });
    io.run();
    if (error) std::rethrow_exception(error);
    return std::move(*result);
  }
}

// Writes an executable /bin/sh script `name` with `body` into `dir`.
std::filesystem::path write_script(const std::filesystem::path& dir, const std::string& name,
                                   const std::string& body);

// Collects every log record (all loggers) for its lifetime, then puts the
// default standard-error sink back.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  // Lines end in "\n" here whatever the system's line end is.
  std::string text() const {
    std::string text = stream_.str();
    std::erase(text, '\r');
    return text;
  }

 private:
  std::ostringstream stream_;
};

// A throw-away home and tool paths taken from the environment, as the
// service loads them; the shared settings record is reloaded for each test.
class ToolSettingsTest : public ::testing::Test {
 protected:
  ToolSettingsTest();
  ~ToolSettingsTest() override;

  // Points FFMPEG_PATH / FFPROBE_PATH at the given paths (unset when absent)
  // and makes the settings load again.
  void use_tools(std::optional<std::string> ffmpeg, std::optional<std::string> ffprobe);

  const std::filesystem::path& scratch() const { return scratch_.path(); }
  vexmoor::testing::ScopedEnv env_;

 private:
  vexmoor::testing::TempDir home_;
  vexmoor::testing::TempDir scratch_;
};

// Small media made once per test program, in a folder of its own.
struct TestMedia {
  std::filesystem::path video;        // 1 s, 320x240 H.264 at 25 fps + AAC mono 44.1 kHz, MP4
  std::filesystem::path audio_first;  // the same, audio stream first, Matroska
  std::filesystem::path wav;          // 1 s of sine, PCM
};
const TestMedia& test_media();

}  // namespace vexmoor::transcoder::test
