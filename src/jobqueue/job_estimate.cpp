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
// Shorter spans say nothing about a rate (a part already confirmed is
// reported done at once).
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

double seconds(JobEstimate::Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Upload stages in the order the upload goes through them.
int stage_index(const std::string& stage) {
  if (stage == stage::UPLOADING_RAW) return 1;
  if (stage == stage::GENERATING_THUMBNAIL) return 2;
  if (stage == stage::UPLOADING_THUMBNAIL) return 3;
  if (stage == stage::UPLOADING_TRANSCODED) return 4;
  return 0;  // uploading_original: the upload begins
}

}  // namespace

JobEstimate::JobEstimate(std::int64_t source_bytes, std::optional<double> typical_rate, Clock::time_point now)
    : start_(now), source_bytes_(std::max<std::int64_t>(source_bytes, 0)), typical_rate_(typical_rate),
      transcode_start_(now) {}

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
  movie_bytes_ = std::max<std::int64_t>(movie_bytes, 0);
  recompute(now);
}

void JobEstimate::upload_progress(const std::string& stage, int percent, Clock::time_point now) {
  percent = std::clamp(percent, 0, 100);
  const int index = stage_index(stage);
  if (stage != stage_) {
    if (const auto rate = transfer_rate()) typical_rate_ = rate;
    samples_.clear();
    stage_ = stage;
    raw_done_ = raw_done_ || index >= 2;
    thumbnail_done_ = thumbnail_done_ || index >= 4;
  }
  stage_percent_ = percent;
  const std::int64_t movie = movie_bytes_.value_or(0);
  if (index == 1) {
    sent_bytes_ = source_bytes_ * percent / 100;
  } else if (index == 4) {
    sent_bytes_ = source_bytes_ + movie * percent / 100;
  } else if (index >= 2) {
    sent_bytes_ = source_bytes_;
  }
  samples_.emplace_back(now, sent_bytes_);
  while (samples_.size() > 2 && now - samples_.front().first > RATE_WINDOW) samples_.pop_front();
  recompute(now);
}

void JobEstimate::finish() {
  overall_ = 100;
  eta_ = 0.0;
}

std::optional<double> JobEstimate::encode_speed() const {
  if (encode_samples_.size() < 2) return std::nullopt;
  const double span = seconds(encode_samples_.back().first - encode_samples_.front().first);
  const int gained = encode_samples_.back().second - encode_samples_.front().second;
  if (span < SHORTEST_ENCODE_SPAN || gained <= 0) return std::nullopt;
  return gained / span;
}

std::optional<double> JobEstimate::transfer_rate() const {
  if (samples_.size() < 2) return std::nullopt;
  const double span = seconds(samples_.back().first - samples_.front().first);
  const auto bytes = samples_.back().second - samples_.front().second;
  if (span < SHORTEST_SPAN || bytes <= 0) return std::nullopt;
  return static_cast<double>(bytes) / span;
}

void JobEstimate::recompute(Clock::time_point now) {
  if (overall_ >= 100) return;
  bool known = true;
  double remaining = 0.0;

  // The encode at the speed of its recent reports, else of all it did so far.
  double encode_fraction = transcoded_ ? 1.0 : transcode_percent_ / 100.0;
  if (!transcoded_) {
    if (const auto speed = encode_speed()) {
      remaining += (100 - transcode_percent_) / *speed;
    } else if (transcode_percent_ > 0 && seconds(now - transcode_start_) >= SHORTEST_ENCODE_RUN) {
      remaining += seconds(now - transcode_start_) * (100 - transcode_percent_) / transcode_percent_;
    } else {
      known = false;
    }
  }

  // The bytes still to send at this job's rate (or that of earlier jobs).
  // Before the movie exists its size is guessed at half the source's.
  const std::int64_t movie = movie_bytes_.value_or(source_bytes_ / 2);
  const std::int64_t total_bytes = source_bytes_ + movie;
  const std::int64_t left_bytes = std::max<std::int64_t>(total_bytes - sent_bytes_, 0);
  if (left_bytes > 0) {
    const auto rate = transfer_rate() ? transfer_rate() : typical_rate_;
    if (rate && *rate > 0) {
      remaining += static_cast<double>(left_bytes) / *rate;
    } else {
      known = false;
    }
  }
  if (!thumbnail_done_) remaining += 2 * FIXED_STEP;  // made, then sent
  if (!transcoded_) remaining += FIXED_STEP;          // the movie's check

  double fraction = 0.0;
  if (known) {
    const double elapsed = seconds(now - start_);
    eta_ = remaining;
    fraction = elapsed + remaining > 0 ? elapsed / (elapsed + remaining) : 0.0;
  } else {
    eta_.reset();
    const double sent_fraction =
        total_bytes > 0 ? static_cast<double>(sent_bytes_) / static_cast<double>(total_bytes) : 0.0;
    fraction = ENCODE_SHARE * encode_fraction + (1 - ENCODE_SHARE) * sent_fraction;
  }
  const int percent = std::clamp(static_cast<int>(std::floor(fraction * 100)), 0, 99);
  overall_ = std::max(overall_, percent);
}

}  // namespace vexmoor::jobqueue
