#include "jobqueue/job_estimate.hpp"

#include <algorithm>
#include <cmath>

#include "jobqueue/job.hpp"

namespace vexmoor::jobqueue {
namespace {

// Checks, probes and the thumbnail: seconds each, whatever the file.
constexpr double FIXED_STEP = 1.0;
// The transfer rate is that of the last seconds, so that it follows a
// network that changes under the job.
constexpr std::chrono::seconds RATE_WINDOW{20};
// Shorter spans say nothing about a rate.
constexpr double SHORTEST_SPAN = 0.2;
// Until the speeds are known, the encode counts for this share of the job.
constexpr double ENCODE_SHARE = 0.5;
// The encode's speed comes from its reports over at least this span, and
// over the last seconds only, as encoders speed up once their decoders and
// look-ahead are full: the first output lags the start, so timing from the
// start overstates what is left early on.
constexpr double SHORTEST_ENCODE_SPAN = 1.0;
constexpr std::chrono::seconds ENCODE_WINDOW{10};
// With a single report the time since the start is all there is to go by,
// which says little before the start-up lag is a small part of it.
constexpr double SHORTEST_ENCODE_RUN = 10.0;

double seconds(JobEstimate::Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// Upload stages in the order the upload goes through them.
int stage_index(JobStage stage) {
  switch (stage.value()) {
    case JobStage::UploadingRaw:
      return 1;
    case JobStage::GeneratingThumbnail:
      return 2;
    case JobStage::UploadingThumbnail:
      return 3;
    case JobStage::UploadingTranscoded:
      return 4;
    default:
      return 0;  // uploading_original: the upload begins
  }
}

std::int64_t left_of(std::int64_t size, std::int64_t done) {
  return std::max<std::int64_t>(size - done, 0);
}

}  // namespace

JobEstimate::JobEstimate(std::int64_t source_bytes, std::optional<double> typical_rate, Clock::time_point now)
    : start_(now), typical_rate_(typical_rate), transcode_start_(now), eta_time_(now) {
  raw_.size = std::max<std::int64_t>(source_bytes, 0);
}

void JobEstimate::source_known(std::int64_t source_bytes, Clock::time_point now) {
  if (raw_.reported) return;
  raw_.size = std::max<std::int64_t>(source_bytes, 0);
  raw_.done = std::min(raw_.done, raw_.size);
  recompute(now);
}

void JobEstimate::transcode_progress(int percent, Clock::time_point now) {
  percent = std::clamp(percent, 0, 100);
  // An encode that starts again (the CPU after a failed hardware encoder)
  // is timed from its new start.
  if (percent < transcode_percent_) {
    transcode_start_ = now;
    encode_samples_.clear();
  }
  transcode_percent_ = percent;
  // Reports at 0 % only say the encoder has not output anything yet.
  if (percent > 0) encode_samples_.emplace_back(now, percent);
  while (encode_samples_.size() > 2 && now - encode_samples_.front().first > ENCODE_WINDOW)
    encode_samples_.pop_front();
  recompute(now);
}

void JobEstimate::transcode_done(std::int64_t movie_bytes, Clock::time_point now) {
  transcoded_ = true;
  transcode_percent_ = 100;
  if (!movie_.reported) movie_.size = std::max<std::int64_t>(movie_bytes, 0);
  movie_size_known_ = true;
  recompute(now);
}

void JobEstimate::upload_progress(JobStage stage, int percent, Clock::time_point now) {
  percent = std::clamp(percent, 0, 100);
  if (!still_since_) still_since_ = now;
  const int index = stage_index(stage);
  if (stage != stage_) {
    stage_ = stage;
    if (index >= 2) raw_.done = raw_.size;
    thumbnail_done_ = thumbnail_done_ || index >= 4;
  }
  // Without reports of its bytes, a file counts by the stage's percent.
  if (index == 1 && !raw_.reported) raw_.done = raw_.size * percent / 100;
  if (index == 4 && (!movie_.reported || percent == 100)) movie_.done = movie_.size * percent / 100;
  recompute(now);
}

void JobEstimate::upload_bytes(JobStage stage, std::uint64_t file_size, std::uint64_t stored,
                               std::uint64_t moved, Clock::time_point now) {
  if (!still_since_) still_since_ = now;
  FileBytes* file = stage == JobStage::UploadingRaw          ? &raw_
                    : stage == JobStage::UploadingTranscoded ? &movie_
                                                             : nullptr;
  // A late report of a stage already passed changes nothing of its file.
  if (file != nullptr && stage_index(stage_.value_or(JobStage::Queued)) <= stage_index(stage)) {
    file->size = static_cast<std::int64_t>(file_size);
    file->done = static_cast<std::int64_t>(std::min(file_size, stored + moved));
    file->reported = true;
    if (file == &movie_) movie_size_known_ = true;
  }

  // Each stage's bytes are a series of their own: the pauses between stages
  // (the thumbnail made, each confirm) are not part of any rate.
  if (stage != moving_stage_ || moved < stage_moved_) {
    if (const auto rate = transfer_rate()) typical_rate_ = rate;
    samples_.clear();
    moving_stage_ = stage;
    stage_moved_ = 0;
  }
  if (moved > stage_moved_) still_since_ = now;
  stage_moved_ = moved;
  samples_.emplace_back(now, moved);
  while (samples_.size() > 2 && now - samples_.front().first > RATE_WINDOW) samples_.pop_front();
  recompute(now);
}

void JobEstimate::finish() {
  overall_ = 100;
  eta_ = 0.0;
}

std::optional<double> JobEstimate::eta_at(Clock::time_point now) const {
  if (overall_ >= 100 || !eta_) return eta_;
  if (still_since_ && now - *still_since_ >= STILL_LIMIT) return std::nullopt;
  return std::max(*eta_ - std::max(seconds(now - eta_time_), 0.0), 0.0);
}

OverallProgress JobEstimate::snapshot(Clock::time_point now) {
  const auto eta = eta_at(now);
  if (eta && overall_ < 100) {
    const double elapsed = std::max(seconds(now - start_), 0.0);
    if (elapsed + *eta > 0) raise_overall(elapsed / (elapsed + *eta));
  }
  return {overall_, eta};
}

std::optional<double> JobEstimate::encode_speed() const {
  if (encode_samples_.size() < 2) return std::nullopt;
  const double span = seconds(encode_samples_.back().first - encode_samples_.front().first);
  const int gained = encode_samples_.back().second - encode_samples_.front().second;
  if (span < SHORTEST_ENCODE_SPAN || gained <= 0) return std::nullopt;
  return gained / span;
}

// The encode at the speed of its recent reports, else of all it did so far.
std::optional<double> JobEstimate::encode_remaining(Clock::time_point now) const {
  if (transcoded_) return 0.0;
  if (const auto speed = encode_speed()) return (100 - transcode_percent_) / *speed;
  if (transcode_percent_ > 0 && seconds(now - transcode_start_) >= SHORTEST_ENCODE_RUN)
    return seconds(now - transcode_start_) * (100 - transcode_percent_) / transcode_percent_;
  return std::nullopt;
}

std::optional<double> JobEstimate::transfer_rate() const {
  if (samples_.size() < 2) return std::nullopt;
  const double span = seconds(samples_.back().first - samples_.front().first);
  const auto bytes = samples_.back().second - samples_.front().second;
  if (span < SHORTEST_SPAN || bytes == 0) return std::nullopt;
  return static_cast<double>(bytes) / span;
}

// Before the movie exists its size is guessed at half the source's.
std::int64_t JobEstimate::bytes_total() const {
  return raw_.size + (movie_size_known_ ? movie_.size : raw_.size / 2);
}

std::int64_t JobEstimate::bytes_left() const {
  const std::int64_t movie = movie_size_known_ ? movie_.size : raw_.size / 2;
  return left_of(raw_.size, raw_.done) + left_of(movie, movie_.done);
}

void JobEstimate::raise_overall(double fraction) {
  const int percent = std::clamp(static_cast<int>(std::floor(fraction * 100)), 0, 99);
  overall_ = std::max(overall_, percent);
}

void JobEstimate::recompute(Clock::time_point now) {
  if (overall_ >= 100) return;
  eta_time_ = now;
  std::optional<double> remaining = encode_remaining(now);

  // The bytes still to send at this job's rate (or that of earlier jobs).
  const std::int64_t left = bytes_left();
  if (remaining && left > 0) {
    const auto rate = transfer_rate() ? transfer_rate() : typical_rate_;
    if (rate && *rate > 0) {
      *remaining += static_cast<double>(left) / *rate;
    } else {
      remaining.reset();
    }
  }
  if (!remaining) {
    eta_.reset();
    const std::int64_t total = bytes_total();
    const double encode_fraction = transcoded_ ? 1.0 : transcode_percent_ / 100.0;
    const double sent_fraction =
        total > 0 ? static_cast<double>(total - left) / static_cast<double>(total) : 0.0;
    raise_overall(ENCODE_SHARE * encode_fraction + (1 - ENCODE_SHARE) * sent_fraction);
    return;
  }
  if (!thumbnail_done_) *remaining += 2 * FIXED_STEP;  // made, then sent
  if (!transcoded_) *remaining += FIXED_STEP;          // the movie's check
  eta_ = *remaining;
  const double elapsed = seconds(now - start_);
  raise_overall(elapsed + *remaining > 0 ? elapsed / (elapsed + *remaining) : 0.0);
}

}  // namespace vexmoor::jobqueue
