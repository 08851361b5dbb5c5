#pragma once
// The one worker that turns queued jobs into uploaded media, one job after
// another in FIFO order: input and FFmpeg checked, file transcoded (with a
// CPU retry after a runtime failure), progress relayed into the job record,
// files uploaded, outcome recorded. Every change goes through update_job.
// Stopping the queue abandons the job in hand where it stands. Loop thread
// only.
#include <functional>
#include <optional>
#include <string>

#include "common/asio.hpp"
#include "jobqueue/job_progress_store.hpp"
#include "jobqueue/job_queue.hpp"
#include "transcoder/progress.hpp"

namespace vexmoor::jobqueue {

// What the image-sequence road made: the movie, and the file that stands for
// the frames as the job's original (the frame given, or the first frame of a
// folder), with that file's stamp as it was before the frames were read.
struct SequenceOutput {
  std::string output_path;
  std::string original_path;
  std::optional<SourceStamp> original_stamp;
};

// The image-sequence road: converts the job's frames. Throws like the video
// road. The last argument, asked on the loop, tells when the job was
// cancelled or the queue is stopping.
using SequenceTranscoder = std::function<Task<SequenceOutput>(
    const JobData& job, const Json& settings, transcoder::ProgressCallback, std::function<bool()>)>;

struct WorkerOptions {
  // Absent: sequence jobs fail with "Image sequence transcoding is not available".
  SequenceTranscoder sequence_transcoder;
};

// The worker body for JobQueue::set_worker.
JobQueue::Worker make_job_worker(asio::io_context& io, WorkerOptions options = {});

}  // namespace vexmoor::jobqueue
