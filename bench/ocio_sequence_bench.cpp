// 48 1080p linear EXR frames through the worker's image-sequence road with a
// studio config (ACEScg frames to Rec. 709 through the ACES view) against
// the same FFmpeg command with the same LUT baked beforehand, side by side.
// The config is touched before every road run, so each run bakes anew.
// With "listing": GET /sequence/colorspaces's work on a config of 5,000
// colour spaces, first and later calls and after the file changed, and how
// long a task on the shared helper pool waits meanwhile.
#include <spdlog/sinks/null_sink.h>

#include <cstdio>
#include <future>
#include <thread>

#include "bench_support.hpp"
#include "common/blocking.hpp"
#include "common/log.hpp"
#include "config/settings.hpp"
#include "jobqueue/sequence_jobs.hpp"
#include "sequence/color_management.hpp"
#include "sequence/color_pool.hpp"
#include "sequence/ocio_test_config.hpp"
#include "sequence_road.hpp"
#include "support/temp_env.hpp"

using namespace vexmoor;
using namespace vexmoor::bench;

namespace {

constexpr const char* FFMPEG = "/usr/bin/ffmpeg";
using Args = std::vector<std::string>;

// The command the road builds for these frames with the job defaults.
Args direct_command(const std::string& input, const std::string& lut, const std::string& output) {
  return {FFMPEG,
          "-y",
          "-loglevel",
          "level+info",
          "-start_number",
          "1",
          "-framerate",
          "24.0",
          "-i",
          input,
          "-vf",
          "lut3d=file=" + lut + ",zscale=matrix=bt709:range=limited,format=yuv444p16le,format=yuv420p",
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
          output};
}

constexpr int LISTING_SPACES = 5000;
constexpr int LISTING_CALLS = 5;

double listing_seconds(const std::string& config) {
  const auto start = Clock::now();
  const auto summary = sequence::describe_color_config(config);
  if (summary.color_spaces.size() < LISTING_SPACES) throw std::runtime_error("short listing");
  return seconds_since(start);
}

// How long a short task queued on the shared helpers waits while two
// listings of a changed config run on the colour threads.
double shared_pool_wait(const std::string& config) {
  std::filesystem::last_write_time(config,
                                   std::filesystem::last_write_time(config) + std::chrono::seconds(1));
  std::vector<std::future<void>> listings;
  for (int i = 0; i < 2; ++i) {
    auto done = std::make_shared<std::promise<void>>();
    listings.push_back(done->get_future());
    asio::post(sequence::color_pool(), [config, done] {
      listing_seconds(config);
      done->set_value();
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::promise<double> ran;
  const auto queued = Clock::now();
  asio::post(blocking_pool(), [&] { ran.set_value(seconds_since(queued)); });
  const double waited = ran.get_future().get();
  for (auto& listing : listings) listing.get();
  return waited;
}

int run_listing(const std::filesystem::path& folder) {
  const std::string config =
      sequence::test::write_large_ocio_config(folder / "large", LISTING_SPACES).string();
  const double first = listing_seconds(config);
  std::vector<double> later;
  for (int i = 0; i < LISTING_CALLS; ++i) later.push_back(listing_seconds(config));
  std::filesystem::last_write_time(config,
                                   std::filesystem::last_write_time(config) + std::chrono::seconds(1));
  const double changed = listing_seconds(config);
  std::printf(
      "colour-space listing, %d spaces: first call %.3f s, later calls %.4f s (median of %d), after the file "
      "changed %.3f s\n",
      LISTING_SPACES, first, median(later), LISTING_CALLS, changed);
  std::printf("shared helper task queued during two listings ran after %.4f s\n", shared_pool_wait(config));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const bool listing = argc > 1 && std::string(argv[1]) == "listing";
  const int runs = argc > 1 && !listing ? std::atoi(argv[1]) : 3;
  testing::TempDir dir;
  ::setenv("HOME", dir.path().c_str(), 1);
  ::setenv("TMPDIR", dir.path().c_str(), 1);
  ::setenv("FFMPEG_PATH", FFMPEG, 1);
  ::setenv("FFPROBE_PATH", "/usr/bin/ffprobe", 1);
  ::unsetenv("OCIO");
  config::reset_settings_for_tests();
  logging::install_sinks({std::make_shared<spdlog::sinks::null_sink_mt>()});
  if (!sequence::color_management_available()) {
    std::printf("%s\n", sequence::NO_COLOR_MANAGEMENT);
    return 1;
  }
  if (listing) return run_listing(dir.path());

  const auto exr = dir.path() / "exr";
  std::filesystem::create_directories(exr);
  const std::string frames = (exr / "plate_acescg.%04d.exr").string();
  run_direct({FFMPEG, "-y", "-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=24", "-frames:v", "48", "-vf",
              "format=gbrpf32le", "-c:v", "exr", "-format", "half", "-compression", "zip16", frames});
  const auto config_path = sequence::test::write_test_ocio_config(dir.path() / "ocio");
  config::get_settings().ocio_config = config_path.string();

  // The LUT by hand, once, outside the timing.
  const auto lut_folder = dir.path() / "lut";
  std::filesystem::create_directories(lut_folder);
  const auto choice = sequence::resolve_color_choice(
      config_path.string(), (exr / "plate_acescg.0001.exr").string(), true, false, {});
  const std::string lut = sequence::bake_display_lut(choice, lut_folder).string();
  const Args direct = direct_command(frames, lut, (dir.path() / "direct.mp4").string());

  asio::io_context io;
  auto guard = asio::make_work_guard(io);
  std::thread loop([&] { io.run(); });
  const auto road = jobqueue::make_sequence_transcoder(io);
  std::vector<double> road_times, direct_times;
  for (int i = 0; i < runs; ++i) {
    if (i % 2 == 1) direct_times.push_back(run_direct(direct));
    // A changed modification time is a changed config: no cached bake.
    std::filesystem::last_write_time(config_path,
                                     std::filesystem::last_write_time(config_path) + std::chrono::seconds(1));
    const auto start = Clock::now();
    const std::string output = run_sequence_road(io, road, exr.string());
    road_times.push_back(seconds_since(start));
    std::filesystem::remove(output);
    if (i % 2 == 0) direct_times.push_back(run_direct(direct));
    std::printf("EXR with an ACES config, run %d: sequence road %.2f s, direct %.2f s\n", i + 1,
                road_times.back(), direct_times.back());
  }
  std::printf(
      "sequence road with an ACES config (bake included) / direct FFmpeg with the baked LUT, 48 1080p EXR "
      "frames (median of %d): %.3f (%.2f s vs %.2f s); aim at most 1.05\n",
      runs, median(road_times) / median(direct_times), median(road_times), median(direct_times));
  guard.reset();
  io.stop();
  loop.join();
}
