// A 240-frame 1080p PNG sequence to H.264 through the worker's image-sequence
// road (detection, probe, transcode with progress) against the same FFmpeg
// command run directly, side by side.
#include <spdlog/sinks/null_sink.h>

#include <algorithm>
#include <cstdio>
#include <future>
#include <thread>

#include "bench_support.hpp"
#include "common/log.hpp"
#include "config/settings.hpp"
#include "jobqueue/sequence_jobs.hpp"
#include "support/temp_env.hpp"

using namespace vexmoor;
using namespace vexmoor::bench;

namespace {

constexpr const char* FFMPEG = "/usr/bin/ffmpeg";

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 3;
  testing::TempDir dir;
  ::setenv("HOME", dir.path().c_str(), 1);
  ::setenv("TMPDIR", dir.path().c_str(), 1);
  ::setenv("FFMPEG_PATH", FFMPEG, 1);
  ::setenv("FFPROBE_PATH", "/usr/bin/ffprobe", 1);
  config::reset_settings_for_tests();
  logging::install_sinks({std::make_shared<spdlog::sinks::null_sink_mt>()});

  const auto frames = dir.path() / "shot";
  std::filesystem::create_directories(frames);
  run_direct({FFMPEG, "-y", "-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=24", "-frames:v", "240",
              (frames / "plate.%04d.png").string()});

  // The command the road builds for this sequence with the job defaults.
  const std::string direct_output = (dir.path() / "direct.mp4").string();
  const std::vector<std::string> direct_args{FFMPEG,
                                             "-y",
                                             "-start_number",
                                             "1",
                                             "-framerate",
                                             "24.0",
                                             "-i",
                                             (frames / "plate.%04d.png").string(),
                                             "-vf",
                                             "format=yuv420p",
                                             "-c:v",
                                             "libx264",
                                             "-crf",
                                             "23",
                                             "-preset",
                                             "medium",
                                             "-pix_fmt",
                                             "yuv420p",
                                             "-x264opts",
                                             "colorprim=bt709:transfer=bt709:colormatrix=bt709",
                                             "-color_primaries",
                                             "bt709",
                                             "-color_trc",
                                             "bt709",
                                             "-colorspace",
                                             "bt709",
                                             "-an",
                                             "-movflags",
                                             "+faststart",
                                             direct_output};

  asio::io_context io;
  auto guard = asio::make_work_guard(io);
  std::thread loop([&] { io.run(); });
  const auto road = jobqueue::make_sequence_transcoder(io);
  const jobqueue::Json no_settings = jobqueue::Json::object();  // outlives every run
  jobqueue::JobData job;
  job.id = "job-bench";
  job.file_path = frames.string();

  std::vector<double> road_times, direct_times;
  for (int i = 0; i < runs; ++i) {
    if (i % 2 == 1) direct_times.push_back(run_direct(direct_args));
    std::promise<std::string> done;
    const auto start = Clock::now();
    asio::co_spawn(io, road(job, no_settings, [](int, double, const std::string&) {}),
                   [&](std::exception_ptr e, jobqueue::SequenceOutput made) {
                     if (e)
                       done.set_exception(e);
                     else
                       done.set_value(made.output_path);
                   });
    const std::string output = done.get_future().get();
    road_times.push_back(seconds_since(start));
    std::filesystem::remove(output);
    if (i % 2 == 0) direct_times.push_back(run_direct(direct_args));
    std::printf("run %d: sequence road %.2f s, direct %.2f s\n", i + 1, road_times.back(),
                direct_times.back());
  }
  std::printf(
      "sequence road / direct FFmpeg, 240 1080p PNG frames (median of %d): %.3f (%.2f s vs %.2f s); aim at "
      "most 1.02\n",
      runs, median(road_times) / median(direct_times), median(road_times), median(direct_times));
  guard.reset();
  io.stop();
  loop.join();
}
