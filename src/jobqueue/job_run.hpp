#pragma once
// One job from the worker's hand to its end, read top-down in run(): input
// checked, FFmpeg verified, movie made on the job's road, files delivered to
// the media service, outcome recorded. Every change goes through update_job.
// Loop thread only.
#include <memory>
#include <optional>
#include <string>

#include "common/asio.hpp"
#include "common/stop_token.hpp"
#include "jobqueue/estimate_feed.hpp"
#include "jobqueue/job_log.hpp"
#include "jobqueue/job_progress_store.hpp"
#include "jobqueue/job_queue.hpp"
#include "jobqueue/job_transcoder.hpp"
#include "jobqueue/progress_relay.hpp"
#include "uploader/media_upload.hpp"

namespace vexmoor::jobqueue {

// The roads a job's movie is made on, one per kind of job.
struct JobRoads {
  JobTranscoder video;
  // Absent: sequence jobs fail with "Image sequence transcoding is not available".
  JobTranscoder sequence;
};

class JobRun {
 public:
  enum class End { Finished, QueueStopping };

  // `transfer_rate`: bytes per second the last job sent, kept for the next.
  JobRun(asio::io_context& io, JobQueue& queue, const JobRoads& roads, std::string job_id,
         std::optional<double>& transfer_rate);
  ~JobRun();
  JobRun(const JobRun&) = delete;
  JobRun& operator=(const JobRun&) = delete;

  // Drives the job to its end: finished (complete, failed or dropped after a
  // cancel), or left where it stands because the queue is stopping (nothing
  // more is recorded for it then).
  Task<End> run();

 private:
  enum class Abandoned { QueueStopping, Cancelled };
  struct Failure {
    std::string message;
    std::string kind;
  };

  // Stages, in the order run() calls them.
  void check_input();
  Task<void> verify_tools();
  Task<TranscodeOutput> transcode();
  Task<std::string> deliver(const TranscodeOutput& movie);
  Task<void> complete(const std::string& task_id);
  Task<End> record_failure(const Failure& failure);

  // Parts of the stages.
  Task<void> record_transcoding();
  Task<TranscodeOutput> make_movie(const JobData& job, transcoder::ProgressCallback progress);
  Task<void> transcode_failed(const JobData& job, std::exception_ptr failure);
  Task<void> record_uploading(const TranscodeOutput& movie);
  Task<uploader::UploadResult> upload(const JobData& record, const std::string& original,
                                      const std::string& movie, const std::optional<SourceStamp>& stamp);
  std::optional<SourceStamp> source_stamp(const std::string& original, JobKind kind,
                                          const std::optional<SourceStamp>& frame);
  uploader::UploadContinuation continuation(const std::string& original,
                                            const std::optional<SourceStamp>& stamp);
  std::optional<JobProgress> load_progress();
  void forget_progress();

  // Whether the job is still wanted, and if not why: the queue is stopping,
  // or the job was cancelled or removed before its upload began.
  std::optional<Abandoned> abandoned() const;
  // Ends the run when the job is abandoned: a stopping queue leaves it where
  // it stands; a cancelled job is dropped, with the movie it made.
  Task<void> leave_if_abandoned(const char* when, const std::string& movie = {});
  void leave_if_stopping() const;
  [[noreturn]] void leave_stopping() const;
  void stop_reporting();

  JobData& job() const;
  Task<void> record(JobUpdate update);

  asio::io_context& io_;
  JobQueue& queue_;
  const JobRoads& roads_;
  std::string job_id_;
  StopToken stop_;
  JobLog log_;
  JobTiming timing_;
  std::optional<double>& transfer_rate_;
  std::shared_ptr<EstimateFeed> feed_;
  std::optional<EstimateTicker> ticker_;
  std::optional<ProgressRelay> relay_;
  std::optional<JobProgress> earlier_;
  bool delivering_ = false;
};

}  // namespace vexmoor::jobqueue
