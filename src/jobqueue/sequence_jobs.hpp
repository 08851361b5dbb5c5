#pragma once
// The worker's image-sequence road: a job whose settings say
// "_is_image_sequence" has its frames detected anew, probed and turned into a
// movie beside them, with settings filled from the job, its record and the
// image-sequence defaults.
#include "jobqueue/job.hpp"
#include "jobqueue/job_transcoder.hpp"
#include "sequence/sequence_info.hpp"
#include "sequence/sequence_transcode.hpp"

namespace vexmoor::jobqueue {

// The job settings key under which POST /transcode-sequence records the
// timecode the movie will start at (GET /job/{id} shows it).
inline constexpr const char* START_TIMECODE_KEY = "_start_timecode";

// The sequence settings of a job: each key of `job_settings` that is present
// (null included) wins, else the job record, else the image-sequence
// defaults. Throws InvalidValueFailure naming a key whose value does not
// convert.
sequence::SequenceTranscodeSettings fill_sequence_settings(const JobData& job, const Json& job_settings);

// Every key of `job_settings` whose value a sequence transcode cannot use
// (wrong type, a fractional crf, a frame rate of 0, a container that is not
// an extension when the codec uses one, control characters in the burn-in
// text), checked before a job exists. Frame ranges need the sequence:
// sequence::frame_range_problem.
std::vector<sequence::SettingsProblem> sequence_settings_problems(const Json& job_settings);

// The road for WorkerOptions::sequence_transcoder.
JobTranscoder make_sequence_transcoder(asio::io_context& io);

}  // namespace vexmoor::jobqueue
