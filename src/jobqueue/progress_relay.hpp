#pragma once
// The job's progress reports on their way into its record. The transcoder
// calls its callback from inside its reading of FFmpeg's output and the
// upload from inside its transfers: both callbacks only queue the report and
// return at once. One task applies the reports in the order they came, each
// as an update of its own (a store write and a broadcast). Loop thread only.
#include <chrono>
#include <memory>
#include <string>

#include "common/asio.hpp"
#include "jobqueue/estimate_feed.hpp"
#include "jobqueue/job_log.hpp"
#include "jobqueue/job_queue.hpp"
#include "transcoder/progress.hpp"
#include "uploader/media_upload.hpp"

namespace vexmoor::jobqueue {

class ProgressRelay {
 public:
  // `log` takes the progress lines and must outlive the relay.
  ProgressRelay(asio::io_context& io, JobQueue& queue, std::string job_id, std::shared_ptr<EstimateFeed> feed,
                JobLog& log);
  // finish().
  ~ProgressRelay();
  ProgressRelay(const ProgressRelay&) = delete;
  ProgressRelay& operator=(const ProgressRelay&) = delete;

  // (percent, fps, eta) of the transcode, applied as they are.
  transcoder::ProgressCallback transcode_callback();
  // (stage, percent) of the upload, applied as that stage and progress
  // 50 + percent / 2 (each upload stage runs from 50 to 100).
  uploader::StageProgress upload_callback();

  // Waits at most `limit` for the queued reports to be applied; those still
  // queued then are dropped (the one being applied is waited for).
  Task<void> drain(std::chrono::milliseconds limit);
  // Nothing more is queued; what is queued is still applied, unwaited.
  void finish();

  // Shared by the callbacks and the relay's task, which may outlive this.
  struct State;

 private:
  std::shared_ptr<State> state_;
  JobLog& log_;
};

}  // namespace vexmoor::jobqueue
