// The whole-job estimate on a clock the test drives: a job whose encode and
// transfers run at steady speeds must get an honest remaining time, a
// percent that never goes back, and 100 only at the end.
#include "jobqueue/job_estimate.hpp"

#include <gtest/gtest.h>

#include "jobqueue/job.hpp"

namespace vexmoor::jobqueue {
namespace {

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
    estimate.upload_progress(stage::UPLOADING_RAW, part * 5, at(21 + part));
    check(estimate);
  }
  // Half-way through the raw upload: 100 MB of the source and the 80 MB
  // movie left at 10 MB/s, plus the thumbnail's two fixed seconds.
  JobEstimate half(200 * MB, std::nullopt, at(0));
  half.transcode_done(80 * MB, at(20));
  for (int part = 0; part <= 10; ++part) half.upload_progress(stage::UPLOADING_RAW, part * 5, at(21 + part));
  ASSERT_TRUE(half.eta_seconds());
  EXPECT_NEAR(*half.eta_seconds(), 18 + 2, 0.5);

  estimate.upload_progress(stage::GENERATING_THUMBNAIL, 0, at(41.5));
  estimate.upload_progress(stage::UPLOADING_THUMBNAIL, 100, at(42));
  check(estimate);
  for (int part = 0; part <= 4; ++part) {  // 10 MB a second again
    estimate.upload_progress(stage::UPLOADING_TRANSCODED, part * 125 / 10, at(42 + part));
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
  estimate.upload_progress(stage::UPLOADING_RAW, 100, at(21.01));
  EXPECT_FALSE(estimate.transfer_rate());
  // The next job still learns a rate: the one this job started with.
  ASSERT_TRUE(estimate.learned_rate());
  EXPECT_NEAR(*estimate.learned_rate(), 10.0 * MB, 1.0);
  check(estimate);
  // This job's own rate then replaces the earlier one: 25 MB/s.
  estimate.upload_progress(stage::UPLOADING_TRANSCODED, 0, at(22));
  estimate.upload_progress(stage::UPLOADING_TRANSCODED, 50, at(23));
  ASSERT_TRUE(estimate.transfer_rate());
  EXPECT_NEAR(*estimate.transfer_rate(), 25.0 * MB, 1.0);
  EXPECT_NEAR(*estimate.eta_seconds(), 1.0, 0.01);
  check(estimate);
  // A momentary stage after it measures nothing; the 25 MB/s is kept.
  estimate.upload_progress(stage::UPLOADING_THUMBNAIL, 100, at(23.05));
  EXPECT_FALSE(estimate.transfer_rate());
  EXPECT_NEAR(*estimate.learned_rate(), 25.0 * MB, 1.0);
}

}  // namespace
}  // namespace vexmoor::jobqueue
