#pragma once
// The worker's image-sequence road run once from a benchmark's thread, on a
// loop another thread runs.
#include <future>
#include <string>

#include "jobqueue/sequence_jobs.hpp"

namespace vexmoor::bench {

// Runs the road on the frames of `folder` with the job defaults and waits
// for the movie's path; throws what the road threw.
inline std::string run_sequence_road(asio::io_context& io, const jobqueue::JobTranscoder& road,
                                     const std::string& folder) {
  jobqueue::JobData job;
  job.id = "job-bench";
  job.file_path = folder;
  std::promise<std::string> done;
  asio::co_spawn(io, road(job, [](int, double, const std::string&) {}, {}),
                 [&](std::exception_ptr e, jobqueue::TranscodeOutput made) {
                   if (e)
                     done.set_exception(e);
                   else
                     done.set_value(made.output_path);
                 });
  return done.get_future().get();
}

}  // namespace vexmoor::bench
