// The engine's costs on this machine:
// 1. transcode_file on a 20-second 1080p clip against the same FFmpeg
//    argument vector run directly (posix_spawn + waitpid), side by side;
// 2. GET / latency while a transcode and repeated /health detections run on
//    the same loop as the HTTP server;
// 3. one /health call next to the sum of the child processes it runs.
#include <spawn.h>
#include <sys/wait.h>

#include <spdlog/sinks/null_sink.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <future>
#include <thread>

#include <boost/asio/ip/tcp.hpp>

#include "api/routes.hpp"
#include "bench_loop.hpp"
#include "bench_support.hpp"
#include "common/log.hpp"
#include "config/settings.hpp"
#include "host/http_server.hpp"
#include "host/service_routes.hpp"
#include "support/http_client.hpp"
#include "support/temp_env.hpp"
#include "transcoder/encoder_detection.hpp"
#include "transcoder/process.hpp"
#include "transcoder/video_transcode.hpp"

using namespace vexmoor;
using namespace vexmoor::bench;

namespace {

constexpr const char* FFMPEG = "/usr/bin/ffmpeg";

int pick_port() {
  asio::io_context io;
  asio::ip::tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 3;
  testing::TempDir dir;
  use_scratch_folder(dir.path());

  const std::string clip = (dir.path() / "clip.mp4").string();
  run_direct({FFMPEG, "-y", "-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=30", "-f", "lavfi", "-i",
              "sine=frequency=440", "-t", "20", "-c:v", "libx264", "-preset", "ultrafast", "-c:a", "aac",
              clip});

  asio::io_context io;
  auto guard = asio::make_work_guard(io);
  std::thread loop([&] { io.run(); });

  // The argument vector transcode_file runs here (detection picks libx264 on
  // a machine without GPUs).
  const auto description = on_loop(io, transcoder::detect_gpu(io));
  const transcoder::VideoInfo info = on_loop(io, transcoder::get_video_info(io, clip));
  const transcoder::EncoderChoice choice{description.encoder, description.hwaccel,
                                         description.hwaccel_output_format, description.type};
  const std::string output = transcoder::transcoded_output_path(clip).string();
  const auto direct_args = transcoder::build_transcode_arguments(
      FFMPEG, clip, output, {}, info, choice,
      on_loop(io, [&]() -> Task<int> { co_return transcoder::get_cpu_threads(); }()));
  std::printf("encoder: %s\n", description.encoder.c_str());

  std::vector<double> service_times, direct_times;
  for (int i = 0; i < runs; ++i) {
    // Alternating which goes first keeps a drift in machine load from
    // favouring one side.
    if (i % 2 == 1) direct_times.push_back(run_direct(direct_args));
    const auto start = Clock::now();
    on_loop(io, transcoder::transcode_file(io, clip));
    service_times.push_back(seconds_since(start));
    if (i % 2 == 0) direct_times.push_back(run_direct(direct_args));
    std::printf("run %d: transcode_file %.2f s, direct %.2f s\n", i + 1, service_times.back(),
                direct_times.back());
  }
  std::printf("transcode_file / direct FFmpeg (median of %d): %.3f (%.2f s vs %.2f s)\n", runs,
              median(service_times) / median(direct_times), median(service_times), median(direct_times));

  // GET / while a transcode and /health detections run on the loop.
  http::Router router;
  const std::string log_file = (dir.path() / "bench.log").string();
  host::add_service_routes(router, log_file);
  api::add_health_routes(router, io, log_file);
  const int port = pick_port();
  host::HttpServer server(io, router, host::AccessPolicy(port, {}));
  asio::post(io, [&] {
    server.listen(static_cast<unsigned short>(port));
    asio::co_spawn(io, server.run(), asio::detached);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));

  std::atomic<bool> transcoding{true};
  std::vector<double> health_times;
  std::thread health_client([&] {
    while (transcoding) {
      const auto start = Clock::now();
      testing::http_request(port, "GET", "/health");
      health_times.push_back(seconds_since(start) * 1000);
    }
  });
  std::vector<double> root_latency;
  std::thread root_client([&] {
    while (transcoding) {
      const auto start = Clock::now();
      testing::http_request(port, "GET", "/");
      root_latency.push_back(seconds_since(start) * 1000);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  on_loop(io, transcoder::transcode_file(io, clip));
  transcoding = false;
  health_client.join();
  root_client.join();
  std::printf(
      "GET / during a transcode and %zu /health calls: %zu requests, median %.2f ms, p99 %.2f ms, max %.2f "
      "ms\n",
      health_times.size(), root_latency.size(), median(root_latency), percentile(root_latency, 0.99),
      percentile(root_latency, 1.0));

  // One /health call (idle machine) next to its children run directly.
  std::vector<double> idle_health, children;
  for (int i = 0; i < 5; ++i) {
    const auto start = Clock::now();
    testing::http_request(port, "GET", "/health");
    idle_health.push_back(seconds_since(start) * 1000);
    double sum = run_direct({FFMPEG, "-encoders", "-hide_banner"}) * 1000;
    for (const auto& entry : transcoder::get_encoder_chain()) {
      if (entry.encoder == "libx264") continue;
      if (entry.gpu_type == "vaapi" && !std::filesystem::exists(transcoder::VAAPI_DEVICE)) continue;
      // A failing test encode costs its run all the same.
      sum +=
          run_direct(transcoder::test_encoder_arguments(FFMPEG, entry.encoder, entry.gpu_type), false) * 1000;
    }
    children.push_back(sum);
  }
  std::printf("GET /health: median %.1f ms; its child processes run directly: median %.1f ms\n",
              median(idle_health), median(children));

  asio::post(io, [&] {
    server.stop();
    guard.reset();
  });
  loop.join();
  return 0;
}
