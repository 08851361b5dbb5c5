#pragma once
// A video job's finished movie is kept in its progress record, so that a
// retry of the same source with the same quality sends that movie instead
// of encoding it again. Loop thread only.
#include <memory>
#include <string>

#include "common/asio.hpp"
#include "jobqueue/job.hpp"
#include "jobqueue/job_progress_store.hpp"

namespace vexmoor::jobqueue {

// The movie an earlier attempt finished, when it was made with the job's
// values, is still the file that attempt wrote and still passes the check
// every new movie must pass; else empty.
Task<std::string> reusable_movie(asio::io_context& io, const JobData& job, const JobProgress& earlier);

// Keeps `path` as the job's finished movie; a failure is only logged.
void record_movie(JobProgressStore& store, const JobData& job, const std::string& path);

}  // namespace vexmoor::jobqueue
