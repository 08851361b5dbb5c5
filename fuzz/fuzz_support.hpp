#pragma once
// What every fuzz target shares: a private HOME and TMPDIR (removed at exit)
// so no run touches the user's files, no external program reachable on PATH,
// and log records that are formatted (the formatter is part of what runs on
// outside text) but written nowhere.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

#include <spdlog/sinks/base_sink.h>

#include "common/log.hpp"

namespace vexmoor::fuzz {

class DiscardSink final : public spdlog::sinks::base_sink<std::mutex> {
 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t formatted;
    formatter_->format(msg, formatted);
  }
  void flush_() override {}
};

// Call once per process, before anything reads the environment.
inline const std::filesystem::path& prepare_process() {
  // Never destroyed: the exit handler below still needs it.
  static const std::filesystem::path* root = [] {
    // Shared memory when there is some: the job store syncs every write.
    std::string base = std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : "/tmp";
    std::string templ = base + "/vexmoor-fuzz-XXXXXX";
    if (::mkdtemp(templ.data()) == nullptr) {
      std::perror("mkdtemp");
      std::abort();
    }
    const std::filesystem::path dir = templ;
    std::filesystem::create_directories(dir / "home");
    std::filesystem::create_directories(dir / "tmp");
    std::filesystem::create_directories(dir / "bin");
    ::setenv("HOME", (dir / "home").c_str(), 1);
    ::setenv("TMPDIR", (dir / "tmp").c_str(), 1);
    // An empty PATH folder and missing tools: no FFmpeg or ffprobe ever runs.
    ::setenv("PATH", (dir / "bin").c_str(), 1);
    ::setenv("FFMPEG_PATH", (dir / "bin/ffmpeg").c_str(), 1);
    ::setenv("FFPROBE_PATH", (dir / "bin/ffprobe").c_str(), 1);
    ::unsetenv("AUTH_TOKEN");
    ::unsetenv("TRANSCODER_PORT");
    ::unsetenv("TRANSCODER_ALLOWED_ORIGINS");
    logging::install_sinks({std::make_shared<DiscardSink>()});
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(*root, ignored);
    });
    return new std::filesystem::path(dir);
  }();
  return *root;
}

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Stops the run with a message libFuzzer shows next to the crash file.
[[noreturn]] inline void fail(std::string_view what) {
  std::fprintf(stderr, "fuzz invariant broken: %.*s\n", static_cast<int>(what.size()), what.data());
  std::abort();
}

}  // namespace vexmoor::fuzz
