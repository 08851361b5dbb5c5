// 1080p sequences to H.264 through the worker's image-sequence road
// (detection, probe, working files, transcode with progress) against the same
// FFmpeg command run directly, side by side: 240 PNG frames, 48 linear EXR
// frames (the decoder's gamma) and 48 10-bit Cineon DPX frames (the log
// step), with the log step's own cost against the same pictures without it.
#include <spdlog/sinks/null_sink.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <future>
#include <thread>

#include "bench_support.hpp"
#include "common/log.hpp"
#include "config/settings.hpp"
#include "jobqueue/sequence_jobs.hpp"
#include "sequence/filter_graph.hpp"
#include "sequence_road.hpp"
#include "support/temp_env.hpp"

using namespace vexmoor;
using namespace vexmoor::bench;

namespace {

constexpr const char* FFMPEG = "/usr/bin/ffmpeg";
using Args = std::vector<std::string>;

// The command the road builds for a sequence with the job defaults, around
// its own input options and filter chain.
Args road_command(const Args& input_options, const std::string& input, const std::string& filters,
                  const std::string& output) {
  Args args{FFMPEG, "-y", "-loglevel", "level+info"};
  args.insert(args.end(), input_options.begin(), input_options.end());
  args.insert(args.end(), {"-start_number",
                           "1",
                           "-framerate",
                           "24.0",
                           "-i",
                           input,
                           "-vf",
                           filters,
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
                           "-progress",
                           "pipe:1",
                           "-stats_period",
                           "0.5",
                           output});
  return args;
}

struct Timing {
  double road = 0;
  double direct = 0;
};

// Runs the road and the direct command `runs` times each, alternating which
// goes first, and gives the medians.
Timing compare(asio::io_context& io, const jobqueue::JobTranscoder& road, const std::string& folder,
               const Args& direct, int runs, const char* what) {
  std::vector<double> road_times, direct_times;
  for (int i = 0; i < runs; ++i) {
    if (i % 2 == 1) direct_times.push_back(run_direct(direct));
    const auto start = Clock::now();
    const std::string output = run_sequence_road(io, road, folder);
    road_times.push_back(seconds_since(start));
    std::filesystem::remove(output);
    if (i % 2 == 0) direct_times.push_back(run_direct(direct));
    std::printf("%s run %d: sequence road %.2f s, direct %.2f s\n", what, i + 1, road_times.back(),
                direct_times.back());
  }
  return {median(road_times), median(direct_times)};
}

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

  const auto png = dir.path() / "png";
  const auto exr = dir.path() / "exr";
  const auto dpx = dir.path() / "dpx";
  for (const auto& folder : {png, exr, dpx}) std::filesystem::create_directories(folder);
  const std::string source = "testsrc2=size=1920x1080:rate=24";
  run_direct(
      {FFMPEG, "-y", "-f", "lavfi", "-i", source, "-frames:v", "240", (png / "plate.%04d.png").string()});
  run_direct({FFMPEG, "-y", "-f", "lavfi", "-i", source, "-frames:v", "48", "-vf", "format=gbrpf32le", "-c:v",
              "exr", "-format", "half", "-compression", "zip16", (exr / "plate.%04d.exr").string()});
  run_direct({FFMPEG, "-y", "-f", "lavfi", "-i", source, "-frames:v", "48", "-pix_fmt", "gbrp10le",
              (dpx / "plate.%04d.dpx").string()});
  // FFmpeg marks its DPX frames linear; a scanner marks them printing density
  // (transfer byte 801), which the road reads as Cineon like the direct command.
  for (const auto& entry : std::filesystem::directory_iterator(dpx)) {
    std::fstream frame(entry.path(), std::ios::in | std::ios::out | std::ios::binary);
    frame.seekp(801);
    frame.put(1);
  }
  // The road's Cineon step, and the same frames with the step already
  // applied: encoding the same pictures with and without the step isolates
  // its cost (the encoder's own work depends on the picture).
  const std::string log_step = sequence::build_log_conversion_filter(sequence::LogCurve::Cineon, {});
  const auto baked = dir.path() / "dpx_baked";
  std::filesystem::create_directories(baked);
  run_direct({FFMPEG, "-y", "-i", (dpx / "plate.%04d.dpx").string(), "-vf", log_step, "-pix_fmt", "gbrp10le",
              (baked / "plate.%04d.dpx").string()});
  const std::string direct_output = (dir.path() / "direct.mp4").string();
  const std::string to_rec709 = "zscale=matrix=bt709:range=limited,format=yuv444p16le,format=yuv420p";

  asio::io_context io;
  auto guard = asio::make_work_guard(io);
  std::thread loop([&] { io.run(); });
  const auto road = jobqueue::make_sequence_transcoder(io);

  // Display-referred RGB gets the BT.709 matrix inside the final format conversion.
  const std::string png_chain = "scale=out_color_matrix=bt709:out_range=limited,format=yuv420p";
  const Timing png_time =
      compare(io, road, png.string(),
              road_command({}, (png / "plate.%04d.png").string(), png_chain, direct_output), runs, "PNG");
  // The matrix step's cost: the same command with swscale's default matrix.
  std::vector<double> with_matrix, without_matrix;
  for (int i = 0; i < runs; ++i) {
    with_matrix.push_back(
        run_direct(road_command({}, (png / "plate.%04d.png").string(), png_chain, direct_output)));
    without_matrix.push_back(
        run_direct(road_command({}, (png / "plate.%04d.png").string(), "format=yuv420p", direct_output)));
  }
  const Timing exr_time =
      compare(io, road, exr.string(),
              road_command({"-gamma", "2.2"}, (exr / "plate.%04d.exr").string(), to_rec709, direct_output),
              runs, "EXR");
  const Args dpx_direct =
      road_command({}, (dpx / "plate.%04d.dpx").string(), log_step + "," + to_rec709, direct_output);
  const Timing dpx_time = compare(io, road, dpx.string(), dpx_direct, runs, "DPX");
  // The log step's cost: the same pictures, already converted, through the
  // chain's matrix step alone, alternating with the direct command.
  std::vector<double> with_step, without_step;
  for (int i = 0; i < runs; ++i) {
    with_step.push_back(run_direct(dpx_direct));
    without_step.push_back(
        run_direct(road_command({}, (baked / "plate.%04d.dpx").string(), to_rec709, direct_output)));
  }

  std::printf(
      "sequence road / direct FFmpeg, 240 1080p PNG frames (median of %d): %.3f (%.2f s vs %.2f s); "
      "aim at most 1.02\n",
      runs, png_time.road / png_time.direct, png_time.road, png_time.direct);
  std::printf(
      "matrix step: direct with the BT.709 matrix / with swscale's default, 240 PNG frames (median of %d): "
      "%.3f (%.2f s vs %.2f s)\n",
      runs, median(with_matrix) / median(without_matrix), median(with_matrix), median(without_matrix));
  std::printf("sequence road / direct FFmpeg, 48 1080p EXR frames (median of %d): %.3f (%.2f s vs %.2f s)\n",
              runs, exr_time.road / exr_time.direct, exr_time.road, exr_time.direct);
  std::printf(
      "sequence road / direct FFmpeg, 48 1080p 10-bit Cineon DPX frames (median of %d): %.3f (%.2f s vs "
      "%.2f s)\n",
      runs, dpx_time.road / dpx_time.direct, dpx_time.road, dpx_time.direct);
  std::printf(
      "log step: direct with the step / without it on the same pictures, 48 DPX frames (median of %d): "
      "%.3f (%.2f s vs %.2f s); aim under 1.05\n",
      runs, median(with_step) / median(without_step), median(with_step), median(without_step));
  guard.reset();
  io.stop();
  loop.join();
}
