/*
 * Runs a job's file through the FFmpeg transcode and, if that ends in a RuntimeFailure, once more
 * with the CPU forced. Both attempts share the same options, built from the job record. A failure
 * of the second attempt is not caught here and reaches whoever awaits the task.
 */
#include "jobqueue/video_road.hpp"

#include "common/errors.hpp"
#include "jobqueue/job_log.hpp"
#include "transcoder/video_transcode.hpp"

namespace vexmoor::jobqueue {
namespace {

// Each missing field gets its own default: a job with only a width of 1280 is bounded by
// 1280x1080. Without a crf the default in TranscodeOptions stays.
transcoder::TranscodeOptions options_of(const JobData& job, transcoder::ProgressCallback progress) {
  transcoder::TranscodeOptions options;
  options.preset = job.preset.value_or("medium");
  if (job.crf) options.crf = static_cast<int>(*job.crf);
  options.max_width = static_cast<int>(job.max_width.value_or(1920));
  options.max_height = static_cast<int>(job.max_height.value_or(1080));
  options.progress_callback = std::move(progress);
  return options;
}

// The CPU retry: the same transcode once more with libx264 forced. Once the
// service stops, new FFmpeg runs are refused, so this ends at once then.
Task<std::string> retry_on_cpu(asio::io_context& io, const JobData& job, transcoder::TranscodeOptions options,
                               const std::string& hardware_error) {
  const JobLog log(job.id);
  log.hardware_failed(hardware_error);
  options.force_cpu = true;
  std::string input = job.file_path;
  std::string output = co_await transcoder::transcode_file(io, std::move(input), std::move(options));
  log.cpu_succeeded();
  co_return output;
}

Task<TranscodeOutput> transcode_video(asio::io_context& io, const JobData& job,
                                      transcoder::ProgressCallback progress) {
  JobLog(job.id).transcoder_called();
  const transcoder::TranscodeOptions options = options_of(job, std::move(progress));
  TranscodeOutput made;
  std::optional<std::string> hardware_error;
  try {
    std::string input = job.file_path;
    // The options are passed as a copy, progress callback included, since the retry may need them
    // again.
    auto encoding = transcoder::transcode_file(io, std::move(input), options);
    made.output_path = co_await std::move(encoding);
  } catch (const RuntimeFailure& e) {
    hardware_error = e.what();
  }
  // The error text is carried out of the handler because C++ does not allow co_await inside a
  // catch block.
  if (hardware_error) {
    auto retrying = retry_on_cpu(io, job, options, *hardware_error);
    made.output_path = co_await std::move(retrying);
  }
  co_return made;
}

}  // namespace

JobTranscoder make_video_transcoder(asio::io_context& io) {
  // The job is passed on by reference, so it must live until the returned task has finished.
  return [&io](const JobData& job, transcoder::ProgressCallback progress, std::function<bool()>) {
    return transcode_video(io, job, std::move(progress));
  };
}

}  // namespace vexmoor::jobqueue
