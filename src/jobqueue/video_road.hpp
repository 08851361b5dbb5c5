#pragma once
// The video road: FFmpeg's web-playable movie of the job's file, with the
// job's quality, and one more try on the CPU encoder after a runtime failure
// (whichever encoder failed).
#include "common/asio.hpp"
#include "jobqueue/job_transcoder.hpp"

namespace vexmoor::jobqueue {

JobTranscoder make_video_transcoder(asio::io_context& io);

}  // namespace vexmoor::jobqueue
