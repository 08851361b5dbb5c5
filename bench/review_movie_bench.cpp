// What review additions cost on a 240-frame 1080p PNG sequence through the
// image-sequence road:
// 1. the burn-in (frame number, SMPTE timecode, a label) and a slate
//    against the same job without them (the timecode track is always there);
// 2. the movie's size with a keyframe every second (the default) against
//    x264's own spacing (250 frames).
#include <spdlog/sinks/null_sink.h>

#include <cstdio>
#include <future>
#include <thread>

#include "bench_loop.hpp"
#include "bench_support.hpp"
#include "common/log.hpp"
#include "config/settings.hpp"
#include "jobqueue/sequence_jobs.hpp"
#include "support/temp_env.hpp"

using namespace vexmoor;
using namespace vexmoor::bench;

namespace {

constexpr const char* FFMPEG = "/usr/bin/ffmpeg";

struct Made {
  double seconds = 0;
  std::uintmax_t bytes = 0;
};

// One run of the road with these job settings; the movie is removed after.
Made run_road(asio::io_context& io, const jobqueue::JobTranscoder& road, const std::string& folder,
              const jobqueue::Json& settings) {
  jobqueue::JobData job;
  job.id = "job-bench";
  job.file_path = folder;
  job.settings = settings;
  std::promise<std::string> done;
  const auto start = Clock::now();
  asio::co_spawn(io, road(job, [](int, double, const std::string&) {}, {}),
                 [&](std::exception_ptr e, jobqueue::TranscodeOutput made) {
                   if (e)
                     done.set_exception(e);
                   else
                     done.set_value(made.output_path);
                 });
  const std::string output = done.get_future().get();
  Made made{seconds_since(start), std::filesystem::file_size(output)};
  std::filesystem::remove(output);
  return made;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 3;
  testing::TempDir dir;
  use_scratch_folder(dir.path());

  const auto png = dir.path() / "shot010";
  std::filesystem::create_directories(png);
  run_direct({FFMPEG, "-y", "-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=24", "-frames:v", "240",
              "-start_number", "1001", (png / "shot010.%04d.png").string()});

  asio::io_context io;
  auto guard = asio::make_work_guard(io);
  std::thread loop([&] { io.run(); });
  const auto road = jobqueue::make_sequence_transcoder(io);

  // Static: the road may keep a reference to its settings until it ends.
  static const jobqueue::Json plain = jobqueue::Json::object();
  static const jobqueue::Json review = {
      {"burnInTimecode", true},
      {"burnInText", "Shot 010: take 2"},
      {"slate", {{"shot", "shot010"}, {"version", "v002"}, {"artist", "A. Artist"}, {"notes", "Bench run"}}}};
  static const jobqueue::Json long_gop = {{"keyframeInterval", 250}};

  std::vector<double> plain_times, review_times;
  std::vector<double> second_bytes, long_bytes;
  for (int i = 0; i < runs; ++i) {
    // Alternating the order keeps a drift in machine load from favouring one.
    if (i % 2 == 1) review_times.push_back(run_road(io, road, png.string(), review).seconds);
    const Made made = run_road(io, road, png.string(), plain);
    plain_times.push_back(made.seconds);
    second_bytes.push_back(static_cast<double>(made.bytes));
    if (i % 2 == 0) review_times.push_back(run_road(io, road, png.string(), review).seconds);
    long_bytes.push_back(static_cast<double>(run_road(io, road, png.string(), long_gop).bytes));
    std::printf("run %d: plain %.2f s, burn-in + timecode + slate %.2f s\n", i + 1, plain_times.back(),
                review_times.back());
  }
  std::printf(
      "burn-in, timecode and slate (median of %d): %.1f %% of the encode (%.2f s vs %.2f s); aim under 5 "
      "%%\n",
      runs, 100 * (median(review_times) - median(plain_times)) / median(plain_times), median(review_times),
      median(plain_times));
  std::printf(
      "keyframe every second / every 250 frames, file size: %.3f (%.0f vs %.0f bytes); aim under 1.10\n",
      median(second_bytes) / median(long_bytes), median(second_bytes), median(long_bytes));
  guard.reset();
  io.stop();
  loop.join();
}
