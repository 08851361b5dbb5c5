// What a job achieved, kept across a reopening of the database: written step
// by step, read back whole, handed from a failed job to its retry, and
// forgotten with the job.
#include "jobqueue/job_progress_store.hpp"

#include <gtest/gtest.h>

#include "jobqueue/job_store.hpp"
#include "jobqueue/store_test_support.hpp"
#include "support/temp_env.hpp"

namespace vexmoor::jobqueue {
namespace {

using testing::sample_job;
using testing::TempDir;
using uploader::AssetCategory;
using uploader::AssetState;
using uploader::CompletedPart;
using uploader::Json;

// Gives an asset with three part addresses and nothing accepted or confirmed yet, so a part or
// confirmation that a test reads back must come from its own record calls.
AssetState multipart_asset() {
  AssetState asset;
  asset.asset_id = 42;  // a number stays a number
  asset.strategy = "MULTIPART";
  // 25 << 20 is 26,214,400 bytes, which is 25 MiB.
  asset.file_size = 25 << 20;
  asset.part_urls = {
      {1, "http://s/k?partNumber=1"}, {2, "http://s/k?partNumber=2"}, {3, "http://s/k?partNumber=3"}};
  asset.expires_at = 1797426000;
  return asset;
}

// Both stores work on the same database file: the job store supplies the rows that pruning
// compares against, the progress store holds what is being tested.
class JobProgressStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    jobs.emplace(db_path());
    // Both ids need a row in the jobs table, since pruning drops the progress of jobs that have
    // none.
    for (const char* id : {"job-old", "job-new"}) jobs->insert(sample_job(id));
    store.emplace(db_path());
  }
  std::filesystem::path db_path() const { return dir.path() / "jobs.db"; }
  // Closes and opens both connections, as a restarted service would.
  void reopen() {
    // Both connections are closed before either is opened again, so what a test loads afterwards
    // has to come from the file and not from an object's memory.
    store.reset();
    jobs.reset();
    jobs.emplace(db_path());
    store.emplace(db_path());
  }

  // Declared before the stores and so destroyed after them: the connections are closed by the time
  // the folder object goes away.
  TempDir dir;
  std::optional<JobStore> jobs;
  std::optional<JobProgressStore> store;
};

TEST_F(JobProgressStoreTest, KeepsEachStepAcrossAReopening) {
  // A job that is stored but has no recorded progress loads as nothing, not as an empty record.
  EXPECT_EQ(store->load("job-old"), std::nullopt);
  store->record_source("job-old", {1234, 5678});
  store->record_movie("job-old", "/tmp/movie.mp4", "medium|23|1920|1080");
  store->record_initiated("job-old", "task-9", AssetCategory::RAW, multipart_asset());
  store->record_part("job-old", AssetCategory::RAW, {1, "etag-1"});
  // Part 2 is left out on purpose: accepted parts may have gaps, and the list read back must be 1
  // and 3.
  store->record_part("job-old", AssetCategory::RAW, {3, "etag-3"});
  AssetState thumbnail;
  thumbnail.asset_id = "thumb-1";
  thumbnail.strategy = "SINGLE";
  thumbnail.upload_url = "http://s/thumb";
  // This call passes a null task id, yet the load below still expects "task-9", so a null must not
  // wipe the id recorded earlier.
  store->record_initiated("job-old", nullptr, AssetCategory::THUMBNAIL, thumbnail);
  store->record_confirmed("job-old", AssetCategory::THUMBNAIL, "keys/thumb.webp");
  reopen();

  const auto kept = store->load("job-old");
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->source, (SourceStamp{1234, 5678}));
  EXPECT_EQ(kept->movie_path, "/tmp/movie.mp4");
  EXPECT_EQ(kept->movie_key, "medium|23|1920|1080");
  EXPECT_EQ(kept->upload.task_id, Json("task-9"));
  ASSERT_EQ(kept->upload.assets.size(), 2u);
  const AssetState& raw = kept->upload.assets.at(AssetCategory::RAW);
  EXPECT_EQ(raw.asset_id, Json(42));
  EXPECT_EQ(raw.strategy, "MULTIPART");
  EXPECT_EQ(raw.file_size, 25 << 20);
  EXPECT_EQ(raw.expires_at, 1797426000);
  EXPECT_EQ(raw.part_urls.size(), 3u);
  EXPECT_EQ(raw.part_urls[1].url, "http://s/k?partNumber=2");
  EXPECT_EQ(raw.accepted, (std::vector<CompletedPart>{{1, "etag-1"}, {3, "etag-3"}}));
  EXPECT_FALSE(raw.confirmed);
  const AssetState& thumb = kept->upload.assets.at(AssetCategory::THUMBNAIL);
  EXPECT_TRUE(thumb.confirmed);
  EXPECT_EQ(thumb.s3_key, Json("keys/thumb.webp"));
  EXPECT_EQ(thumb.upload_url, "http://s/thumb");

  // Initiating an asset again replaces it, parts included.
  AssetState fresh = multipart_asset();
  // The new id tells the replacement from the first asset, as all else in it is the same.
  fresh.asset_id = 43;
  store->record_initiated("job-old", "task-9", AssetCategory::RAW, fresh);
  const auto again = store->load("job-old");
  EXPECT_EQ(again->upload.assets.at(AssetCategory::RAW).asset_id, Json(43));
  EXPECT_TRUE(again->upload.assets.at(AssetCategory::RAW).accepted.empty());
}

TEST_F(JobProgressStoreTest, ARetryTakesOverAndClearedJobsAreForgotten) {
  store->record_source("job-old", {1, 2});
  store->record_movie("job-old", "/tmp/movie.mp4", "key");
  store->record_initiated("job-old", "task-9", AssetCategory::RAW, multipart_asset());
  store->record_part("job-old", AssetCategory::RAW, {2, "etag-2"});
  // Differs from the old job's stamp only in the second number, so the check after the handover
  // shows which of the two survived.
  store->record_source("job-new", {1, 3});

  store->hand_over("job-old", "job-new");
  EXPECT_EQ(store->load("job-old"), std::nullopt);
  const auto taken = store->load("job-new");
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->source, (SourceStamp{1, 3}));  // its own
  EXPECT_EQ(taken->movie_path, "/tmp/movie.mp4");
  EXPECT_EQ(taken->upload.task_id, Json("task-9"));
  EXPECT_EQ(taken->upload.assets.at(AssetCategory::RAW).accepted,
            (std::vector<CompletedPart>{{2, "etag-2"}}));

  // A job no longer in the jobs table leaves nothing behind.
  store->record_source("job-gone", {5, 6});
  // "job-gone" was never inserted into the jobs table, while "job-new" was in SetUp, so only the
  // first loses its progress.
  store->prune();
  EXPECT_EQ(store->load("job-gone"), std::nullopt);
  EXPECT_TRUE(store->load("job-new"));
  // Here the job's row still exists: forgetting works on the id alone, where pruning would have
  // kept the progress.
  store->forget("job-new");
  EXPECT_EQ(store->load("job-new"), std::nullopt);
}

}  // namespace
}  // namespace vexmoor::jobqueue
