#pragma once
// The whole job's progress and remaining time, from what its stages report.
// Each part counts by the time it is expected to take: the encode by its
// measured speed, each upload by its bytes over this job's rolling transfer
// rate, the checks and the thumbnail by a small fixed share. overall() never
// goes back and reaches 100 only through finish(). Event-loop thread only.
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

  // `source_bytes`: what the raw upload sends; `typical_rate`: bytes per
  // second seen on earlier jobs (nothing before any upload of this process).
  JobEstimate(std::int64_t source_bytes, std::optional<double> typical_rate, Clock::time_point now);

  void transcode_progress(int percent, Clock::time_point now);
  void transcode_done(std::int64_t movie_bytes, Clock::time_point now);
  // A stage of the upload and its percent, as the upload reports them.
  void upload_progress(const std::string& stage, int percent, Clock::time_point now);
  void finish();

  // 0 to 100.
  int overall() const { return overall_; }
  // Seconds left, or nothing while the speed of what remains is unknown.
  std::optional<double> eta_seconds() const { return eta_; }
  OverallProgress snapshot() const { return {overall_, eta_}; }
  // This job's recent transfer rate in bytes per second, once measured.
  std::optional<double> transfer_rate() const;
  // The rate to hand to the next job: the recent one, else the last one
  // measured in an earlier stage (a short last stage measures none), else
  // the rate this job started with.
  std::optional<double> learned_rate() const { return transfer_rate() ? transfer_rate() : typical_rate_; }

 private:
  void recompute(Clock::time_point now);

  Clock::time_point start_;
  std::int64_t source_bytes_;
  std::optional<double> typical_rate_;
  // Encode, and its recent (time, percent) reports.
  std::optional<double> encode_speed() const;
  Clock::time_point transcode_start_;
  int transcode_percent_ = 0;
  std::deque<std::pair<Clock::time_point, int>> encode_samples_;
  bool transcoded_ = false;
  std::optional<std::int64_t> movie_bytes_;
  // Upload: bytes of the stages done and of the one under way.
  std::string stage_;
  int stage_percent_ = 0;
  bool raw_done_ = false;
  bool thumbnail_done_ = false;
  std::int64_t sent_bytes_ = 0;
  std::deque<std::pair<Clock::time_point, std::int64_t>> samples_;  // (time, bytes sent so far)

  int overall_ = 0;
  std::optional<double> eta_;
};

}  // namespace vexmoor::jobqueue
