// Times JobStore::update, the per-progress-report cost of the worker: each
// call is one durable transaction (WAL, synchronous=FULL).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <numeric>
#include <random>
#include <vector>

#include "jobqueue/job_store.hpp"

namespace {

// Measures single progress updates: main makes a scratch folder, time_updates opens a store there,
// inserts one job and returns one duration per update, and main reduces these to a mean and a
// median. The store is local to time_updates, so it is destroyed before the folder that holds its
// database is removed.
constexpr int UPDATE_COUNT = 2000;

// A fresh folder under the system's temporary directory, removed at exit.
class ScratchFolder {
 public:
  ScratchFolder() {
    std::random_device random;
    path_ = std::filesystem::temp_directory_path() / ("vexmoor-bench-" + std::to_string(random()));
    std::filesystem::create_directories(path_);
  }
  ~ScratchFolder() {
    // The error_code overload reports a failed removal instead of throwing, since an exception
    // leaving a destructor would end the process.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Milliseconds taken by each of UPDATE_COUNT progress updates of one job.
std::vector<double> time_updates(const std::filesystem::path& db_file) {
  using namespace vexmoor::jobqueue;
  std::vector<double> millis;
  millis.reserve(UPDATE_COUNT);
  JobStore store(db_file);
  JobData job;
  job.id = "job-bench";
  job.file_path = "/tmp/input.mov";
  job.file_name = "input.mov";
  job.playlist_id = "playlist";
  store.insert(job);

  for (int i = 0; i < UPDATE_COUNT; ++i) {
    JobUpdate update;
    // Cycles through 0 to 100: i = 100 gives 100 and i = 101 gives 0 again, so consecutive updates
    // carry different values.
    update.progress = i % 101;
    const auto start = std::chrono::steady_clock::now();
    store.update(job.id, update);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    millis.push_back(std::chrono::duration<double, std::milli>(elapsed).count());
  }
  return millis;
}

}  // namespace

int main() {
  ScratchFolder folder;
  std::vector<double> millis;
  try {
    millis = time_updates(folder.path() / "jobs.db");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "benchmark failed: %s\n", e.what());
    return 1;
  }

  const double mean = std::accumulate(millis.begin(), millis.end(), 0.0) / static_cast<double>(millis.size());
  std::sort(millis.begin(), millis.end());
  const std::size_t middle = millis.size() / 2;
  // With 2000 sorted samples middle is 1000, so the median averages indexes 999 and 1000.
  const double median = millis.size() % 2 == 0 ? (millis[middle - 1] + millis[middle]) / 2 : millis[middle];
  std::printf("JobStore::update x %d: mean %.4f ms, median %.4f ms per update\n", UPDATE_COUNT, mean, median);
  return 0;
}
