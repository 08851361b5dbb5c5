// What turning HDR into SDR costs on this machine, on a 30-second 1080p HLG
// clip (10-bit HEVC, BT.2020):
// 1. the FFmpeg run with the conversion against the same run without it
//    (the encoder, fit and options unchanged; only the conversion left out);
// 2. transcode_file against the FFmpeg argument vector it runs, run directly.
#include <spdlog/sinks/null_sink.h>

#include <future>
#include <thread>

#include "bench_loop.hpp"
#include "bench_support.hpp"
#include "common/log.hpp"
#include "config/settings.hpp"
#include "support/temp_env.hpp"
#include "transcoder/colour.hpp"
#include "transcoder/encoder_detection.hpp"
#include "transcoder/hdr_lut.hpp"
#include "transcoder/video_transcode.hpp"

using namespace vexmoor;
using namespace vexmoor::bench;

namespace {

// Everything the timed runs need is prepared once: the clip, its stream information, the encoder
// choice and the lookup table. Two argument vectors are then built that differ only in the
// hdr_tone_mapping option. Each round times both of them and transcode_file, and the medians give
// the two ratios. Coroutines go through on_loop to the thread that runs io, while main waits for
// each result.
constexpr const char* FFMPEG = "/usr/bin/ffmpeg";

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 3;
  testing::TempDir dir;
  use_scratch_folder(dir.path());

  const std::string clip = (dir.path() / "hlg.mp4").string();
  // Both lavfi sources are endless, so -t 30 is what ends the clip.
  run_direct({FFMPEG,
              "-y",
              "-f",
              "lavfi",
              "-i",
              "testsrc2=size=1920x1080:rate=30",
              "-f",
              "lavfi",
              "-i",
              "sine=frequency=440",
              "-t",
              "30",
              "-vf",
              "format=yuv420p10le",
              "-c:v",
              "libx265",
              "-preset",
              "ultrafast",
              "-x265-params",
              "log-level=error",
              "-color_primaries",
              "bt2020",
              "-color_trc",
              "arib-std-b67",
              "-colorspace",
              "bt2020nc",
              "-c:a",
              "aac",
              clip});

  asio::io_context io;
  auto guard = asio::make_work_guard(io);
  std::thread loop([&] { io.run(); });

  const auto description = on_loop(io, transcoder::detect_gpu(io));
  const transcoder::VideoInfo info = on_loop(io, transcoder::get_video_info(io, clip));
  // The table is made before any timing, so no run pays for it. The coroutine returns a bool
  // because on_loop hands a value to its promise. Its captures stay valid because the lambda lives
  // until the end of this statement and on_loop blocks until the coroutine is done.
  on_loop(io, [&]() -> Task<bool> {
    co_await transcoder::ensure_sdr_lut(transcoder::classify_colour(info));
    co_return true;
  }());
  const transcoder::EncoderChoice choice{description.encoder, description.hwaccel,
                                         description.hwaccel_output_format, description.type};
  const int threads = on_loop(io, [&]() -> Task<int> { co_return transcoder::get_cpu_threads(); }());
  const std::string output = transcoder::transcoded_output_path(clip).string();
  transcoder::TranscodeOptions plain;
  plain.hdr_tone_mapping = false;
  const auto with_args =
      transcoder::build_transcode_arguments(FFMPEG, clip, output, {}, info, choice, threads);
  const auto without_args =
      transcoder::build_transcode_arguments(FFMPEG, clip, output, plain, info, choice, threads);
  std::printf("encoder: %s, conversion: %s\n", description.encoder.c_str(),
              transcoder::sdr_conversion_steps(info).c_str());

  std::vector<double> service, with, without;
  for (int i = 0; i < runs; ++i) {
    // Alternating the order keeps a drift in machine load from favouring one.
    if (i % 2 == 1) without.push_back(run_direct(without_args));
    with.push_back(run_direct(with_args));
    const auto start = Clock::now();
    // A failed transcode is rethrown here by on_loop, so its time never enters the median.
    on_loop(io, transcoder::transcode_file(io, clip));
    service.push_back(seconds_since(start));
    if (i % 2 == 0) without.push_back(run_direct(without_args));
    std::printf("run %d: transcode_file %.2f s, FFmpeg with the conversion %.2f s, without %.2f s\n", i + 1,
                service.back(), with.back(), without.back());
  }
  // The share is taken of the run with the conversion: 10 s with and 8 s without gives 20.0 %, not
  // 25 %.
  std::printf("conversion cost (median of %d): %.1f %% of the FFmpeg run (%.2f s with, %.2f s without)\n",
              runs, 100 * (median(with) - median(without)) / median(with), median(with), median(without));
  std::printf("transcode_file / direct FFmpeg (median of %d): %.3f (%.2f s vs %.2f s)\n", runs,
              median(service) / median(with), median(service), median(with));
  // There is no io.stop() here: once the guard is gone, run() returns when the remaining work is
  // finished, and the join waits for that.
  guard.reset();
  loop.join();
}
