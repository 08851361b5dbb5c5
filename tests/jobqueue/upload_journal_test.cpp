// The journal a job's upload writes to: each step lands in the progress
// store, and a task the media service forgot is forgotten with its assets,
// so that the next retry starts a new task; what the job made stays.
#include <filesystem>
#include <memory>
#include <optional>

#include <gtest/gtest.h>

#include "jobqueue/job_progress_store.hpp"
#include "jobqueue/job_store.hpp"
#include "jobqueue/store_test_support.hpp"
#include "support/temp_env.hpp"

namespace vexmoor::jobqueue {
namespace upload_journal_case {

using uploader::AssetCategory;
using uploader::AssetState;
using uploader::CompletedPart;
using uploader::Json;

TEST(UploadJournalTest, KeepsEachStepAndForgetsAForgottenTaskWithItsAssets) {
  testing::TempDir dir;
  const auto db_path = dir.path() / "jobs.db";
  JobStore jobs(db_path);
  jobs.insert(testing::sample_job("job-1"));
  const auto store = std::make_shared<JobProgressStore>(db_path);
  store->record_source("job-1", {10, 20});
  store->record_movie("job-1", "/tmp/movie.mp4", "key");
  const auto journal = make_upload_journal(store, "job-1");

  AssetState raw;
  raw.asset_id = "raw-1";
  raw.strategy = "MULTIPART";
  raw.file_size = 20 << 20;
  raw.part_urls = {{1, "http://s/k?partNumber=1"}, {2, "http://s/k?partNumber=2"}};
  journal->initiated("task-1", AssetCategory::RAW, raw);
  journal->part_accepted(AssetCategory::RAW, {1, "etag-1"});
  AssetState thumbnail;
  thumbnail.asset_id = "thumb-1";
  journal->initiated(nullptr, AssetCategory::THUMBNAIL, thumbnail);
  journal->confirmed(AssetCategory::THUMBNAIL, "keys/thumb.webp");
  auto kept = store->load("job-1");
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->upload.task_id, Json("task-1"));
  EXPECT_EQ(kept->upload.assets.at(AssetCategory::RAW).accepted, (std::vector<CompletedPart>{{1, "etag-1"}}));
  EXPECT_TRUE(kept->upload.assets.at(AssetCategory::THUMBNAIL).confirmed);

  journal->task_forgotten();
  kept = store->load("job-1");
  ASSERT_TRUE(kept);
  EXPECT_TRUE(kept->upload.task_id.is_null());
  EXPECT_TRUE(kept->upload.assets.empty());
  EXPECT_EQ(kept->source, (SourceStamp{10, 20}));
  EXPECT_EQ(kept->movie_path, "/tmp/movie.mp4");

  // The new task is kept as any first one.
  journal->initiated("task-2", AssetCategory::RAW, raw);
  EXPECT_EQ(store->load("job-1")->upload.task_id, Json("task-2"));
}

}  // namespace upload_journal_case
}  // namespace vexmoor::jobqueue
