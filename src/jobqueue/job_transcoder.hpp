#pragma once
// What the worker asks of a road from a job's input to its movie: the video
// road (jobqueue/video_road) and the image-sequence road
// (jobqueue/sequence_jobs) have the same shape.
#include <functional>
#include <optional>
#include <string>

#include "common/asio.hpp"
#include "jobqueue/job.hpp"
#include "jobqueue/job_progress_store.hpp"
#include "transcoder/progress.hpp"

namespace vexmoor::jobqueue {

// What a road made: the movie, and when the job's input cannot be uploaded
// as it is (a folder of frames), the file that stands for it as the job's
// original, with that file's stamp as it was before the road read it.
struct TranscodeOutput {
  std::string output_path;
  std::string original_path;  // empty: the job's own file
  std::optional<SourceStamp> original_stamp;
};

// Makes the job's movie, reporting through `progress` (which returns at
// once). `abandoned`, asked on the loop, tells when the job is no longer
// wanted; a road may then end early by throwing. Throws RuntimeFailure when
// the transcode fails, FileNotFoundFailure when FFmpeg or the input is
// missing, InvalidValueFailure for settings it cannot use. `job` outlives
// the call.
using JobTranscoder = std::function<Task<TranscodeOutput>(
    const JobData& job, transcoder::ProgressCallback progress, std::function<bool()> abandoned)>;

}  // namespace vexmoor::jobqueue
