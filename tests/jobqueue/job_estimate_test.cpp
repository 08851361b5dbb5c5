// The whole-job estimate on a clock the test drives: a job whose encode and
// transfers run at steady speeds must get an honest remaining time, a
// percent that never goes back, and 100 only at the end.
#include "jobqueue/job_estimate.hpp"

#include <gtest/gtest.h>

#include "jobqueue/job.hpp"

namespace vexmoor::jobqueue {
namespace estimate_case {

using Clock = JobEstimate::Clock;
using std::chrono::milliseconds;
constexpr std::int64_t MB = 1000 * 1000;

class JobEstimateTest : public ::testing::Test {
 protected:
  Clock::time_point at(double seconds) const {
    return start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  }
  // Checks the percent after every report: it never goes back and stays
  // below 100 until the end.
  void check(const JobEstimate& estimate) {
    EXPECT_GE(estimate.overall(), last);
    EXPECT_LT(estimate.overall(), 100);
    last = estimate.overall();
  }
  // A stage's file with `moved` of its `size` sent, as the upload reports it:
  // its percent and its bytes.
  static void send(JobEstimate& estimate, const char* stage, std::int64_t size, std::int64_t moved,
                   Clock::time_point when) {
    estimate.upload_progress(stage, static_cast<int>(moved * 100 / size), when);
    estimate.upload_bytes(stage, size, 0, moved, when);
  }
  Clock::time_point start = Clock::now();
  int last = 0;
};

// A 200 MB source encoded in 20 s to an 80 MB movie, both sent at 10 MB/s.
TEST_F(JobEstimateTest, SteadySpeedsGiveTheTrueRemainingTime) {
  JobEstimate estimate(200 * MB, std::nullopt, at(0));
  for (int second = 1; second <= 20; ++second) {
    estimate.transcode_progress(second * 5, at(second));
    check(estimate);
    // No transfer has been seen yet: its length is unknown, and so is the end.
    EXPECT_FALSE(estimate.eta_seconds()) << second;
  }
  estimate.transcode_done(80 * MB, at(20.5));
  estimate.upload_progress(stage::UPLOADING_ORIGINAL, 0, at(21));
  for (int part = 0; part <= 20; ++part) {  // 10 MB a second
    send(estimate, stage::UPLOADING_RAW, 200 * MB, part * 10 * MB, at(21 + part));
    check(estimate);
  }
  // Half-way through the raw upload: 100 MB of the source and the 80 MB
  // movie left at 10 MB/s, plus the thumbnail's two fixed seconds.
  JobEstimate half(200 * MB, std::nullopt, at(0));
  half.transcode_done(80 * MB, at(20));
  for (int part = 0; part <= 10; ++part)
    send(half, stage::UPLOADING_RAW, 200 * MB, part * 10 * MB, at(21 + part));
  ASSERT_TRUE(half.eta_seconds());
  EXPECT_NEAR(*half.eta_seconds(), 18 + 2, 0.5);

  estimate.upload_progress(stage::GENERATING_THUMBNAIL, 0, at(41.5));
  estimate.upload_progress(stage::UPLOADING_THUMBNAIL, 100, at(42));
  check(estimate);
  for (int part = 0; part <= 4; ++part) {  // 10 MB a second again
    send(estimate, stage::UPLOADING_TRANSCODED, 80 * MB, part * 10 * MB, at(42 + part));
    check(estimate);
  }
  // 40 MB of the movie sent at 46 s: 4 s left, so 46 of 50 s are behind.
  ASSERT_TRUE(estimate.eta_seconds());
  EXPECT_NEAR(*estimate.eta_seconds(), 4.0, 0.1);
  EXPECT_NEAR(estimate.overall(), 92, 1);
  estimate.finish();
  EXPECT_EQ(estimate.overall(), 100);
}

// An encoder's first output lags its start (decoding and look-ahead fill
// up); the reports after it show its real speed.
TEST_F(JobEstimateTest, EncodeSpeedComesFromItsReportsNotItsSlowStart) {
  JobEstimate estimate(100 * MB, 10.0 * MB, at(0));
  estimate.transcode_progress(5, at(3));
  // One early report says nothing honest about the speed yet.
  EXPECT_FALSE(estimate.eta_seconds());
  for (int second = 4; second <= 6; ++second) {
    estimate.transcode_progress(5 + (second - 3) * 5, at(second));
    check(estimate);
  }
  // 20 % at 6 s, 5 % a second since the first report: 16 s of encode left
  // (timing from the start would say 24), then 150 MB to send at 10 MB/s,
  // the movie's check and the thumbnail.
  ASSERT_TRUE(estimate.eta_seconds());
  EXPECT_NEAR(*estimate.eta_seconds(), 16 + 15 + 1 + 2, 0.01);
  // The encoder speeds up: the last seconds count, not the slow start.
  for (int second = 7; second <= 20; ++second) estimate.transcode_progress(20 + (second - 6) * 4, at(second));
  check(estimate);
  ASSERT_TRUE(estimate.eta_seconds());
  EXPECT_NEAR(*estimate.eta_seconds(), 24.0 / 4 + 15 + 1 + 2, 0.01);
}

TEST_F(JobEstimateTest, EarlierRatesRestartedEncodesAndMomentaryStages) {
  // 10 MB/s seen before: the end is known once the encode shows its speed.
  JobEstimate estimate(100 * MB, 10.0 * MB, at(0));
  EXPECT_FALSE(estimate.eta_seconds());
  estimate.transcode_progress(25, at(12));
  ASSERT_TRUE(estimate.eta_seconds());
  // 36 s of encode, 100 MB and a movie guessed at 50 MB, the movie's check
  // and the thumbnail.
  EXPECT_NEAR(*estimate.eta_seconds(), 36 + 15 + 1 + 2, 0.01);
  check(estimate);
  // The encode starts again on the CPU: its speed is measured afresh.
  estimate.transcode_progress(0, at(15));
  estimate.transcode_progress(10, at(17));
  check(estimate);
  estimate.transcode_progress(20, at(19));
  ASSERT_TRUE(estimate.eta_seconds());
  EXPECT_NEAR(*estimate.eta_seconds(), 16 + 15 + 1 + 2, 0.01);
  check(estimate);

  // A continued upload whose raw part storage already holds: done at once.
  estimate.transcode_done(50 * MB, at(20));
  estimate.upload_progress(stage::UPLOADING_RAW, 0, at(21));
  estimate.upload_bytes(stage::UPLOADING_RAW, 100 * MB, 100 * MB, 0, at(21));
  estimate.upload_progress(stage::UPLOADING_RAW, 100, at(21.01));
  EXPECT_FALSE(estimate.transfer_rate());
  // The next job still learns a rate: the one this job started with.
  ASSERT_TRUE(estimate.learned_rate());
  EXPECT_NEAR(*estimate.learned_rate(), 10.0 * MB, 1.0);
  check(estimate);
  // This job's own rate then replaces the earlier one: 25 MB/s.
  send(estimate, stage::UPLOADING_TRANSCODED, 50 * MB, 0, at(22));
  send(estimate, stage::UPLOADING_TRANSCODED, 50 * MB, 25 * MB, at(23));
  ASSERT_TRUE(estimate.transfer_rate());
  EXPECT_NEAR(*estimate.transfer_rate(), 25.0 * MB, 1.0);
  EXPECT_NEAR(*estimate.eta_seconds(), 1.0, 0.01);
  check(estimate);
  // A momentary stage after it measures nothing; the 25 MB/s is kept.
  send(estimate, stage::UPLOADING_THUMBNAIL, 40000, 40000, at(23.05));
  EXPECT_FALSE(estimate.transfer_rate());
  EXPECT_NEAR(*estimate.learned_rate(), 25.0 * MB, 1.0);
}

// A job in its last upload: thumbnail sent, the 100 MB movie going at
// 10 MB/s from 5 s, half of it sent at 10 s, and then storage holds it.
class HeldUploadTest : public JobEstimateTest {
 protected:
  void SetUp() override {
    estimate.transcode_done(100 * MB, at(0));
    estimate.upload_progress(stage::UPLOADING_ORIGINAL, 0, at(0));
    estimate.upload_progress(stage::UPLOADING_RAW, 100, at(1));
    estimate.upload_progress(stage::UPLOADING_THUMBNAIL, 100, at(2));
    estimate.upload_progress(stage::UPLOADING_TRANSCODED, 0, at(5));
    for (int second = 0; second <= 5; ++second) send(second * 10 * MB, at(5 + second));
  }
  void send(std::int64_t moved, Clock::time_point when) {
    estimate.upload_bytes(stage::UPLOADING_TRANSCODED, 100 * MB, 0, moved, when);
  }
  JobEstimate estimate{0, 10.0 * MB, at(0)};
};

// What a client is told at each moment while nothing moves: the time left
// counts down with the clock, and is unknown once nothing moved for 10 s.
struct HeldMoment {
  double at;
  std::optional<double> eta;
};

class HeldUploadMoments : public HeldUploadTest, public ::testing::WithParamInterface<HeldMoment> {};

TEST_P(HeldUploadMoments, TheRemainingTimeCountsDownThenIsUnknown) {
  const auto [when, expected] = GetParam();
  const auto eta = estimate.eta_at(at(when));
  ASSERT_EQ(eta.has_value(), expected.has_value()) << when;
  if (expected) {
    EXPECT_NEAR(*eta, *expected, 0.01) << when;
  }
  const int before = estimate.overall();
  const OverallProgress shown = estimate.snapshot(at(when));
  EXPECT_EQ(shown.eta.has_value(), expected.has_value());
  // The percent follows the clock while the end is known, and never goes back.
  EXPECT_GE(shown.percent, before);
  if (expected && when > 11) {
    EXPECT_GT(shown.percent, before);
  }
  EXPECT_LT(shown.percent, 100);
}

INSTANTIATE_TEST_SUITE_P(Moments, HeldUploadMoments,
                         ::testing::Values(HeldMoment{10, 5.0}, HeldMoment{12, 3.0}, HeldMoment{14.5, 0.5},
                                           HeldMoment{15, 0.0}, HeldMoment{19.9, 0.0},
                                           HeldMoment{20, std::nullopt}, HeldMoment{40, std::nullopt}));

TEST_F(HeldUploadTest, TheRemainingTimeComesBackOnceBytesMoveAgain) {
  ASSERT_FALSE(estimate.eta_at(at(25)));
  // Only the storage's answer was late: the same count again moves nothing.
  send(50 * MB, at(25));
  EXPECT_FALSE(estimate.eta_at(at(25)));
  send(60 * MB, at(26));
  // 50 MB over the last 20 s (6 s to 26 s): 40 MB left at 2.5 MB/s.
  ASSERT_TRUE(estimate.eta_at(at(26)));
  EXPECT_NEAR(*estimate.eta_at(at(26)), 16.0, 0.01);
  ASSERT_TRUE(estimate.transfer_rate());
  EXPECT_NEAR(*estimate.transfer_rate(), 2.5 * MB, 1.0);
}

// What storage held from an earlier attempt is never sent: it shortens
// what is left but is no part of the rate, which the next job inherits.
TEST_F(JobEstimateTest, BytesStorageHeldAreNotARate) {
  JobEstimate estimate(100 * MB, std::nullopt, at(0));
  estimate.transcode_done(50 * MB, at(0));
  estimate.upload_progress(stage::UPLOADING_ORIGINAL, 0, at(0));
  estimate.upload_progress(stage::UPLOADING_RAW, 90, at(1));
  for (int second = 0; second <= 5; ++second) {  // 1 MB a second of the last 10 MB
    estimate.upload_bytes(stage::UPLOADING_RAW, 100 * MB, 90 * MB, second * MB, at(1 + second));
    estimate.upload_progress(stage::UPLOADING_RAW, 90 + second, at(1 + second));
    check(estimate);
  }
  ASSERT_TRUE(estimate.transfer_rate());
  EXPECT_NEAR(*estimate.transfer_rate(), 1.0 * MB, 1.0);
  // 5 MB of the source and the 50 MB movie at 1 MB/s, and the thumbnail.
  ASSERT_TRUE(estimate.eta_seconds());
  EXPECT_NEAR(*estimate.eta_seconds(), 55 + 2, 0.01);
  // A stage that finds everything stored moves nothing: the rate stays.
  estimate.upload_progress(stage::UPLOADING_TRANSCODED, 0, at(7));
  estimate.upload_bytes(stage::UPLOADING_TRANSCODED, 50 * MB, 50 * MB, 0, at(7));
  estimate.upload_progress(stage::UPLOADING_TRANSCODED, 100, at(7.01));
  ASSERT_TRUE(estimate.learned_rate());
  EXPECT_NEAR(*estimate.learned_rate(), 1.0 * MB, 1.0);
}

// What the job was given is not always the file sent: a folder of frames
// sends its first frame, and the bytes reports tell each file's real size.
TEST_F(JobEstimateTest, TheFilesSentCountNotTheSizeGiven) {
  JobEstimate estimate(4096, std::nullopt, at(0));  // a folder's own size
  estimate.source_known(2 * MB, at(10));
  estimate.transcode_done(30 * MB, at(10));
  estimate.upload_progress(stage::UPLOADING_ORIGINAL, 0, at(10));
  estimate.upload_progress(stage::UPLOADING_RAW, 0, at(10));
  for (int tenth = 0; tenth <= 4; ++tenth)  // 2 MB in 0.4 s: 5 MB/s
    estimate.upload_bytes(stage::UPLOADING_RAW, 2 * MB, 0, tenth * MB / 2, at(10 + tenth / 10.0));
  ASSERT_TRUE(estimate.eta_seconds());
  // The 30 MB movie at 5 MB/s, and the thumbnail.
  EXPECT_NEAR(*estimate.eta_seconds(), 6 + 2, 0.01);
  estimate.upload_progress(stage::UPLOADING_THUMBNAIL, 100, at(11));
  estimate.upload_progress(stage::UPLOADING_TRANSCODED, 0, at(11));
  // The movie proves bigger than the transcoder said: its bytes decide.
  estimate.upload_bytes(stage::UPLOADING_TRANSCODED, 40 * MB, 0, 0, at(11));
  estimate.upload_bytes(stage::UPLOADING_TRANSCODED, 40 * MB, 0, 10 * MB, at(12));
  ASSERT_TRUE(estimate.eta_seconds());
  EXPECT_NEAR(*estimate.eta_seconds(), 3.0, 0.01);
  EXPECT_NEAR(*estimate.learned_rate(), 10.0 * MB, 1.0);
}

}  // namespace estimate_case
}  // namespace vexmoor::jobqueue
