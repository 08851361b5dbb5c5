#include "transcoder/transcoder_test_support.hpp"

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <memory>
#include <stdexcept>
#include <vector>

#include "common/log.hpp"
#include "config/settings.hpp"
#include "transcoder/process.hpp"

namespace vexmoor::transcoder::test {

namespace fs = std::filesystem;

fs::path write_script(const fs::path& dir, const std::string& name, const std::string& body) {
  const fs::path path = dir / name;
  vexmoor::testing::write_file(path, "#!/bin/sh\n" + body + "\n");
  // Without the execute permission the runner could not start the script.
  fs::permissions(path, fs::perms::owner_all);
  return path;
}

LogCapture::LogCapture() {
  logging::install_sinks({std::make_shared<spdlog::sinks::ostream_sink_mt>(stream_)});
}

// The installed sink refers to stream_, so it has to be replaced before that member is destroyed.
LogCapture::~LogCapture() {
  logging::install_sinks({std::make_shared<spdlog::sinks::stderr_sink_mt>()});
}

ToolSettingsTest::ToolSettingsTest() {
  env_.set("HOME", home_.path().string());
  env_.set("APPDATA", (home_.path() / "AppData").string());
  // Values from the developer's own environment would otherwise reach the tests.
  for (const char* name : {"TRANSCODER_PORT", "FFMPEG_PATH", "FFPROBE_PATH", "API_URL", "AUTH_TOKEN"}) {
    env_.set(name, std::nullopt);
  }
  config::reset_settings_for_tests();
}

ToolSettingsTest::~ToolSettingsTest() {
  config::reset_settings_for_tests();
}

// An absent value unsets the variable rather than making it empty.
void ToolSettingsTest::use_tools(std::optional<std::string> ffmpeg, std::optional<std::string> ffprobe) {
  env_.set("FFMPEG_PATH", std::move(ffmpeg));
  env_.set("FFPROBE_PATH", std::move(ffprobe));
  config::reset_settings_for_tests();
}

namespace {

void make_media(const std::vector<std::string>& arguments) {
  std::vector<std::string> argv{SYSTEM_FFMPEG, "-hide_banner", "-loglevel", "error", "-y"};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  const ProcessResult result = run_on_loop([&](asio::io_context& io) {
    ProcessOptions options;
    options.argv = argv;
    options.timeout = std::chrono::seconds(60);
    return run_process(io, std::move(options));
  });
  if (result.exit_code != 0) throw std::runtime_error("cannot make test media: " + result.stderr_text);
}

}  // namespace

const TestMedia& test_media() {
  // Declared before the media, so the folder exists when they are made.
  static const vexmoor::testing::TempDir folder;
  static const TestMedia media = [] {
    TestMedia made{folder.path() / "clip.mp4", folder.path() / "audio_first.mkv", folder.path() / "tone.wav"};
    make_media({"-f", "lavfi", "-i", "testsrc=size=320x240:rate=25", "-f", "lavfi", "-i",
                "sine=frequency=440:sample_rate=44100", "-t", "1", "-c:v", "libx264", "-preset", "ultrafast",
                "-pix_fmt", "yuv420p", "-c:a", "aac", made.video.string()});
    // Copies the streams with audio mapped first, so stream 0 is not the video.
    make_media(
        {"-i", made.video.string(), "-map", "0:a", "-map", "0:v", "-c", "copy", made.audio_first.string()});
    make_media({"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100", "-t", "1", made.wav.string()});
    return made;
  }();
  return media;
}

}  // namespace vexmoor::transcoder::test
