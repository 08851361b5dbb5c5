// Times sequence detection on a shot-sized folder: 100,000 empty frames of one
// sequence with a few gaps, plus a second pass and some unrelated files. Each
// search lists the folder once and groups names in one pass, so the time
// should stay well under half a second in a release build.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>

#include "sequence/detection.hpp"

namespace {

namespace fs = std::filesystem;

constexpr int FRAME_COUNT = 100'000;
constexpr int RUNS = 5;

// A fresh folder under the system's temporary directory, removed at exit.
class ScratchFolder {
 public:
  ScratchFolder() {
    std::random_device random;
    path_ = fs::temp_directory_path() / ("vexmoor-bench-" + std::to_string(random()));
    fs::create_directories(path_);
  }
  ~ScratchFolder() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

void touch(const fs::path& path) {
  std::ofstream file(path);
}

// Best wall time of RUNS calls, in milliseconds.
double best_of(const std::function<void()>& call) {
  double best = 1e300;
  for (int run = 0; run < RUNS; ++run) {
    const auto start = std::chrono::steady_clock::now();
    call();
    const auto elapsed = std::chrono::steady_clock::now() - start;
    best = std::min(best, std::chrono::duration<double, std::milli>(elapsed).count());
  }
  return best;
}

}  // namespace

int main() {
  using namespace vexmoor::sequence;
  const ScratchFolder folder;
  char name[64];
  for (int n = 1; n <= FRAME_COUNT; ++n) {
    if (n % 997 == 0) continue;  // gaps
    std::snprintf(name, sizeof name, "beauty.%07d.exr", n);
    touch(folder.path() / name);
  }
  for (int n = 1; n <= 100; ++n) {
    std::snprintf(name, sizeof name, "depth.%04d.exr", n);
    touch(folder.path() / name);
    std::snprintf(name, sizeof name, "ref_%d_notes.txt", n);
    touch(folder.path() / name);
  }
  touch(folder.path() / "temp.wav");

  std::size_t frames = 0;
  const double by_folder = best_of([&] { frames = detect_sequence(folder.path())->frames.size(); });
  const double by_file = best_of([&] { detect_sequence(folder.path() / "beauty.0050000.exr"); });
  std::size_t sequences = 0;
  const double all = best_of([&] { sequences = detect_all_sequences(folder.path()).size(); });

  std::printf("folder of %d files, first sequence %zu frames\n", FRAME_COUNT + 201, frames);
  std::printf("detect_sequence(folder):   %8.1f ms\n", by_folder);
  std::printf("detect_sequence(file):     %8.1f ms\n", by_file);
  std::printf("detect_all_sequences:      %8.1f ms (%zu sequences)\n", all, sequences);
  return 0;
}
