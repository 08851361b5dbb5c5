// 48 1080p half-float EXR frames (ZIP, PIZ and DWAA) through the worker's
// image-sequence road, where the service decodes the frames with OpenEXR and
// pipes them to FFmpeg, against (a) the same encode fed by FFmpeg's own EXR
// decoder and (b) the usual studio pipeline, oiiotool writing 16-bit TIFF
// frames and FFmpeg encoding those. Then the peak memory of the road during
// a 4K job. Run it under `taskset -c 0,1` for the two-core figure.
#include <spdlog/sinks/null_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <sys/resource.h>

#include <cstdio>
#include <thread>

#include "bench_support.hpp"
#include "common/log.hpp"
#include "config/settings.hpp"
#include "jobqueue/sequence_jobs.hpp"
#include "sequence_road.hpp"
#include "support/temp_env.hpp"

using namespace vexmoor;
using namespace vexmoor::bench;

namespace {

namespace fs = std::filesystem;
// Each compression gets one set of frames, and the three ways of encoding them take turns on that
// same folder, so their medians compare like with like. The road runs on an io_context that a
// second thread drives while main measures from outside, and the direct runs call the tools'
// binaries. A 4K job follows only in "uhd" mode, because the peak memory of a process never goes
// down again.
constexpr const char* FFMPEG = "/usr/bin/ffmpeg";
constexpr const char* OIIOTOOL = "/usr/bin/oiiotool";
using Args = std::vector<std::string>;

// The encode the road runs, from an input given by `input`.
Args encode(const Args& input, const std::string& output) {
  Args args{FFMPEG, "-y", "-loglevel", "error"};
  // FFmpeg applies options to the next file named, so -framerate, -start_number and -gamma have to
  // stand before their -i, ahead of the output options appended below.
  args.insert(args.end(), input.begin(), input.end());
  args.insert(args.end(), {"-vf",
                           "scale=out_color_matrix=bt709:out_range=limited,format=yuv420p",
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
                           output});
  return args;
}

// Frames of a moving test picture as half-float EXR with `compression`
// (OpenImageIO writes them through OpenEXR).
void write_frames(const fs::path& folder, const std::string& size, int count,
                  const std::string& compression) {
  fs::create_directories(folder);
  // FFmpeg's frames go to a subfolder and are only raw material: oiiotool rewrites them with the
  // wanted compression. The subfolder is deleted at the end, which leaves just the shot frames for
  // the road.
  const fs::path source = folder / "source";
  fs::create_directories(source);
  // FFmpeg numbers image files from 1 by default, so f.0001.exr is the first frame and matches the
  // range 1 to count given to oiiotool, whose # stands for four digits.
  run_direct({FFMPEG, "-y", "-f", "lavfi", "-i", "testsrc2=size=" + size + ":rate=24", "-frames:v",
              std::to_string(count), "-vf", "format=gbrpf32le", "-c:v", "exr", "-format", "half",
              (source / "f.%04d.exr").string()});
  run_direct({OIIOTOOL, "--frames", fmt::format("1-{}", count), (source / "f.#.exr").string(), "-d", "half",
              "--compression", compression, "-o", (folder / "shot.#.exr").string()});
  fs::remove_all(source);
}

double road_seconds(asio::io_context& io, const jobqueue::JobTranscoder& road, const fs::path& folder) {
  const auto start = Clock::now();
  const std::string output = run_sequence_road(io, road, folder.string());
  // The clock is read before the movie is deleted, so the clean-up is not counted.
  const double seconds = seconds_since(start);
  fs::remove(output);
  return seconds;
}

double ffmpeg_decoder_seconds(const fs::path& folder, const fs::path& out) {
  // The EXR decoder applies this gamma to the linear values while it decodes, the counterpart of
  // the --powc step in the oiiotool pipeline.
  return run_direct(encode({"-gamma", "2.2", "-start_number", "1", "-framerate", "24.0", "-i",
                            (folder / "shot.%04d.exr").string()},
                           out.string()));
}

double oiiotool_pipeline_seconds(const fs::path& folder, int count, const fs::path& out) {
  const fs::path tiff = folder / "tiff";
  fs::create_directories(tiff);
  // The power 0.454545 is 1/2.2: a linear 0.5 becomes about 0.73 before it is stored as 16-bit.
  double seconds =
      run_direct({OIIOTOOL, "--frames", fmt::format("1-{}", count), (folder / "shot.#.exr").string(),
                  "--powc", "0.454545", "-d", "uint16", "-o", (tiff / "shot.#.tif").string()});
  // The encode starts only after all TIFF frames are written, so the pipeline's time is the sum of
  // both steps. The frames are removed after the timing and before the next road run on this
  // folder.
  seconds += run_direct(encode(
      {"-start_number", "1", "-framerate", "24.0", "-i", (tiff / "shot.%04d.tif").string()}, out.string()));
  fs::remove_all(tiff);
  return seconds;
}

// Linux gives ru_maxrss in KiB, so 409600 becomes 400 MiB. The value is a high-water mark for this
// process alone; memory used by FFmpeg child processes is not in it.
long peak_rss_mib() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss / 1024;
}

}  // namespace

int main(int argc, char** argv) {
  // "uhd": the 4K job alone, so the peak is the job's and no earlier run's.
  const bool uhd_only = argc > 1 && std::string(argv[1]) == "uhd";
  const int runs = argc > 1 && !uhd_only ? std::atoi(argv[1]) : 3;
  testing::TempDir dir;
  ::setenv("HOME", dir.path().c_str(), 1);
  ::setenv("TMPDIR", dir.path().c_str(), 1);
  ::setenv("FFMPEG_PATH", FFMPEG, 1);
  ::setenv("FFPROBE_PATH", "/usr/bin/ffprobe", 1);
  ::unsetenv("OCIO");
  config::reset_settings_for_tests();
  if (std::getenv("BENCH_LOG") != nullptr) {
    logging::install_sinks({std::make_shared<spdlog::sinks::stdout_sink_mt>()});
  } else {
    logging::install_sinks({std::make_shared<spdlog::sinks::null_sink_mt>()});
  }

  asio::io_context io;
  // Without the guard, run() would return as soon as it found no work, and the loop thread would
  // be gone before the first road run.
  auto guard = asio::make_work_guard(io);
  std::thread loop([&] { io.run(); });
  const auto road = jobqueue::make_sequence_transcoder(io);
  const fs::path out = dir.path() / "direct.mp4";

  for (const std::string compression : {"zip", "piz", "dwaa"}) {
    if (uhd_only) break;
    const fs::path folder = dir.path() / compression;
    write_frames(folder, "1920x1080", 48, compression);
    std::vector<double> road_times, decoder_times, pipeline_times;
    for (int i = 0; i < runs; ++i) {
      road_times.push_back(road_seconds(io, road, folder));
      decoder_times.push_back(ffmpeg_decoder_seconds(folder, out));
      pipeline_times.push_back(oiiotool_pipeline_seconds(folder, 48, out));
    }
    const double r = median(road_times), d = median(decoder_times), p = median(pipeline_times);
    // Ratios below 1 mean the road was faster: 4 s against 5 s for the oiiotool pipeline gives
    // 0.800, just within that aim.
    std::printf(
        "48 1080p half EXR, %s (median of %d): road %.2f s, FFmpeg's decoder %.2f s, oiiotool + FFmpeg %.2f "
        "s; "
        "road / FFmpeg's decoder %.3f (aim at most 1.0), road / oiiotool pipeline %.3f (aim at most 0.8)\n",
        compression.c_str(), runs, r, d, p, r / d, r / p);
    fs::remove_all(folder);
  }

  if (!uhd_only) {
    // stop() makes run() return even with work still pending. The join has to follow, since
    // destroying a joinable std::thread ends the program.
    guard.reset();
    io.stop();
    loop.join();
    return 0;
  }
  const fs::path uhd = dir.path() / "uhd";
  write_frames(uhd, "4096x2160", 24, "piz");
  // Read after the frames are made, so the figure already holds whatever the set-up took in this
  // process; any rise in the second reading comes from the job.
  const long before = peak_rss_mib();
  const double seconds = road_seconds(io, road, uhd);
  std::printf(
      "24 4K half EXR (PIZ): road %.2f s, peak RSS %ld MiB (before the job %ld MiB; aim at most 400)\n",
      seconds, peak_rss_mib(), before);
  guard.reset();
  io.stop();
  loop.join();
}
