#pragma once
// The whole job's progress and remaining time, from what its stages report.
// Each part counts by the time it is expected to take: the encode by its
// measured speed, each upload by the bytes still to send over this job's
// rolling rate of bytes that really moved (bytes storage held from an
// earlier attempt are never sent, so they count as done but not towards the
// rate), the checks and the thumbnail by a small fixed share. Between
// reports the remaining time counts down with the clock; an upload that
// moves no byte for a while has no remaining time. overall() never goes back
// and reaches 100 only through finish(). Event-loop thread only.
#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <utility>

#include "jobqueue/job.hpp"

namespace vexmoor::jobqueue {

class JobEstimate {
 public:
  using Clock = std::chrono::steady_clock;

  // How long an upload may move no byte before its end counts as unknown.
  static constexpr std::chrono::seconds STILL_LIMIT{10};

  // `source_bytes`: what the raw upload is expected to send (a guess until
  // its bytes are reported); `typical_rate`: bytes per second seen on earlier
  // jobs (nothing before any upload of this process).
  JobEstimate(std::int64_t source_bytes, std::optional<double> typical_rate, Clock::time_point now);

  // The file that stands for the source turned out to be another one (the
  // first frame of a folder of frames).
  void source_known(std::int64_t source_bytes, Clock::time_point now);
  void transcode_progress(int percent, Clock::time_point now);
  void transcode_done(std::int64_t movie_bytes, Clock::time_point now);
  // A stage of the upload and its percent, as the upload reports them.
  void upload_progress(JobStage stage, int percent, Clock::time_point now);
  // The bytes of one stage's file: its size, what storage already held, what
  // this attempt sent so far (never going back while the stage lasts).
  void upload_bytes(JobStage stage, std::uint64_t file_size, std::uint64_t stored, std::uint64_t moved,
                    Clock::time_point now);
  void finish();

  // 0 to 100.
  int overall() const { return overall_; }
  // Seconds left as of the last report, or nothing while the speed of what
  // remains is unknown.
  std::optional<double> eta_seconds() const { return eta_; }
  // Seconds left at `now`: counted down since the last report, nothing while
  // unknown or while the upload has moved no byte for STILL_LIMIT.
  std::optional<double> eta_at(Clock::time_point now) const;
  // The percent and the remaining time at `now`; the percent follows the
  // clock too.
  OverallProgress snapshot(Clock::time_point now);
  // This job's recent rate of bytes that moved, in bytes per second, once measured.
  std::optional<double> transfer_rate() const;
  // The rate to hand to the next job: the recent one, else the last one
  // measured in an earlier stage (a short last stage measures none), else
  // the rate this job started with.
  std::optional<double> learned_rate() const { return transfer_rate() ? transfer_rate() : typical_rate_; }

 private:
  // What one upload's file still has to send.
  struct FileBytes {
    std::int64_t size = 0;
    std::int64_t done = 0;  // stored before, or sent now
    bool reported = false;  // by its bytes, rather than guessed from a percent
  };

  void recompute(Clock::time_point now);
  void raise_overall(double fraction);
  std::optional<double> encode_speed() const;
  std::optional<double> encode_remaining(Clock::time_point now) const;
  std::int64_t bytes_left() const;
  std::int64_t bytes_total() const;

  Clock::time_point start_;
  std::optional<double> typical_rate_;
  // Encode, and its recent (time, percent) reports.
  Clock::time_point transcode_start_;
  int transcode_percent_ = 0;
  std::deque<std::pair<Clock::time_point, int>> encode_samples_;
  bool transcoded_ = false;
  bool movie_size_known_ = false;
  // Upload: the two files that count by their bytes, and the stage under way.
  FileBytes raw_;
  FileBytes movie_;
  std::optional<JobStage> stage_;
  bool thumbnail_done_ = false;
  // Bytes that really moved: the stage they moved in, that stage's count so
  // far, and (time, bytes moved in the stage) over the last seconds.
  std::optional<JobStage> moving_stage_;
  std::uint64_t stage_moved_ = 0;
  std::deque<std::pair<Clock::time_point, std::uint64_t>> samples_;
  std::optional<Clock::time_point> still_since_;  // set once the upload begins

  int overall_ = 0;
  std::optional<double> eta_;
  Clock::time_point eta_time_;
};

}  // namespace vexmoor::jobqueue
