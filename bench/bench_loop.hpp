#pragma once
// What the benchmarks of the service's own roads share: a scratch folder as
// home and temporary folder with the system's FFmpeg, no log output, and a
// coroutine run on a loop another thread runs.
#include <spdlog/sinks/null_sink.h>

#include <cstdlib>
#include <filesystem>
#include <future>

#include "common/asio.hpp"
#include "common/log.hpp"
#include "config/settings.hpp"

namespace vexmoor::bench {

inline void use_scratch_folder(const std::filesystem::path& dir) {
  ::setenv("HOME", dir.c_str(), 1);
  ::setenv("TMPDIR", dir.c_str(), 1);
  ::setenv("FFMPEG_PATH", "/usr/bin/ffmpeg", 1);
  ::setenv("FFPROBE_PATH", "/usr/bin/ffprobe", 1);
  config::reset_settings_for_tests();
  logging::install_sinks({std::make_shared<spdlog::sinks::null_sink_mt>()});
}

// Runs `task` on `io` (run by another thread) and waits for its result.
template <class T>
T on_loop(asio::io_context& io, Task<T> task) {
  std::promise<T> result;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
    if (e)
      result.set_exception(e);
    else
      result.set_value(std::move(value));
  });
  return result.get_future().get();
}

}  // namespace vexmoor::bench
