// Reading and writing job rows: round trips, the reload walk, updates,
// deletion of finished jobs and rejected inserts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "jobqueue/job_store.hpp"
#include "jobqueue/store_test_support.hpp"
#include "support/temp_env.hpp"

namespace vexmoor::jobqueue {
namespace {

using testing::RawDb;
using testing::sample_job;

// Base for the other fixtures here: a store on a fresh database file, which some tests also open
// through a second raw connection to see or damage what is really stored.
class JobStoreRows : public ::testing::Test {
 protected:
  // Collects what the store hands to its callback one job at a time. Finished jobs are not
  // delivered, so a test that uses this needs a job in an unfinished status.
  std::vector<JobData> load_all() {
    std::vector<JobData> jobs;
    store.load_unfinished([&](JobData job) { jobs.push_back(std::move(job)); });
    return jobs;
  }
  std::vector<std::string> ids(const std::vector<JobData>& jobs) {
    std::vector<std::string> out;
    for (const auto& j : jobs) out.push_back(j.id);
    return out;
  }

  // Declared before the store, which takes its path from it. Members are destroyed in reverse, so
  // the connection closes before the folder goes.
  testing::TempDir dir;
  JobStore store{dir.path() / "jobs.db"};
};

// The fields are split between an insert and an update, so both ways of writing have to cover
// their share for the result to match.
TEST_F(JobStoreRows, EveryFieldRoundTrips) {
  JobData inserted = sample_job("job-full");
  inserted.file_path = "/videos/Ünïcode clip.mov";
  inserted.file_name = "Ünïcode clip.mov";
  // More than 32 bits can hold, so a narrower type anywhere on the way would change it.
  inserted.file_size = 5'000'000'000;
  inserted.project_id = "project-7";
  inserted.preset = "slow";
  inserted.crf = 18;
  inserted.max_width = 1280;
  inserted.max_height = 720;
  // A leap day at its last microsecond: a slip in the calendar or a rounded fraction would move it
  // to the next day.
  inserted.created_at = parse_db_time("2024-02-29 23:59:59.999999");
  inserted.settings =
      Json::parse(R"({"crf":18,"maxWidth":1280,"_is_image_sequence":true,"nested":{"a":[1,null]}})");
  store.insert(inserted);

  JobUpdate update;
  // An unfinished status, because load_all below would not return a finished job.
  update.status = "uploading";
  update.progress = 75;
  update.stage = "uploading_transcoded";
  update.error = "earlier failure";
  update.fps = 29.97;
  update.eta = "01:02:03";
  update.output_path = "/tmp/clip_transcoded.mp4";
  update.output_size = 123456789;
  update.media_id = "4242";
  update.started_at = parse_db_time("2024-03-01 00:00:00.000001");
  update.completed_at = parse_db_time("2024-03-01 00:10:00.5");
  store.update("job-full", update);

  // Built field by field and not with apply_update, so an error there cannot hide one in the
  // store.
  JobData expected = inserted;
  expected.status = "uploading";
  expected.progress = 75;
  expected.stage = "uploading_transcoded";
  expected.error = "earlier failure";
  expected.fps = 29.97;
  expected.eta = "01:02:03";
  expected.output_path = "/tmp/clip_transcoded.mp4";
  expected.output_size = 123456789;
  expected.media_id = "4242";
  expected.started_at = parse_db_time("2024-03-01 00:00:00.000001");
  expected.completed_at = parse_db_time("2024-03-01 00:10:00.500000");

  // The reload and the lookup by id are separate calls, and both must give the same job.
  EXPECT_EQ(load_all(), std::vector<JobData>{expected});
  EXPECT_EQ(store.find("job-full"), expected);
  // The stored text form of date-times, always six fraction digits.
  EXPECT_EQ(RawDb(store.path()).query("SELECT created_at, started_at, completed_at FROM jobs"),
            (std::vector<std::vector<std::string>>{
                {"2024-02-29 23:59:59.999999", "2024-03-01 00:00:00.000001", "2024-03-01 00:10:00.500000"}}));
}

TEST_F(JobStoreRows, AbsentOptionalsStayAbsentAndStatusFieldsTakeInsertDefaults) {
  JobData inserted = sample_job("job-bare");
  inserted.preset.reset();
  inserted.crf.reset();
  inserted.max_width.reset();
  inserted.max_height.reset();
  // Insert ignores these; a new row always starts queued.
  inserted.status = "complete";
  inserted.progress = 99;
  inserted.stage = "uploading_raw";
  inserted.error = "ignored";
  store.insert(inserted);

  // A plain sample job without the four optional values. Its status fields stand for a newly
  // queued job, so none of the values set above may appear.
  JobData expected = sample_job("job-bare");
  expected.preset.reset();
  expected.crf.reset();
  expected.max_width.reset();
  expected.max_height.reset();
  EXPECT_EQ(store.find("job-bare"), expected);
}

TEST_F(JobStoreRows, MissingCreationTimeBecomesNow) {
  JobData job = sample_job("job-now");
  job.created_at.reset();
  // The clock is read on both sides of the insert, so the stored time must lie between the two.
  // This works as long as utc_now is no finer than the six stored digits; otherwise a cut-off time
  // could fall below the first reading.
  const auto before = utc_now();
  store.insert(job);
  const auto after = utc_now();
  const auto stored = store.find("job-now");
  ASSERT_TRUE(stored && stored->created_at);
  EXPECT_LE(before, *stored->created_at);
  EXPECT_LE(*stored->created_at, after);
}

TEST_F(JobStoreRows, FindOfUnknownIdIsEmpty) {
  EXPECT_FALSE(store.find("job-none").has_value());
}

// One row per status, inserted in an order that neither ids nor creation
// times follow, so only insertion order explains the result.
class JobStoreStatuses : public JobStoreRows {
 protected:
  // Ids run from job-z down to job-u and times from 10:59 down to 10:54. Sorting by either would
  // give the exact reverse of the insertion order.
  void SetUp() override {
    const std::vector<std::pair<std::string, std::string>> rows = {
        {"job-z", "uploading"}, {"job-y", "complete"},    {"job-x", "queued"},
        {"job-w", "error"},     {"job-v", "transcoding"}, {"job-u", "cancelled"}};
    int minute = 59;
    for (const auto& [id, job_status] : rows) {
      auto job = sample_job(id);
      job.created_at = parse_db_time("2024-03-01 10:" + std::to_string(minute--) + ":00");
      store.insert(job);
      // The status has to be set by an update, since an insert starts each row as queued.
      JobUpdate update;
      update.status = job_status;
      store.update(id, update);
    }
  }
};

TEST_F(JobStoreStatuses, LoadDeliversUnfinishedInInsertionOrder) {
  std::vector<std::string> delivered;
  // The return value is the number of jobs delivered, checked here against the three that arrived.
  const auto count =
      store.load_unfinished([&](JobData job) { delivered.push_back(job.id + ":" + job.status); });
  EXPECT_EQ(delivered, (std::vector<std::string>{"job-z:uploading", "job-x:queued", "job-v:transcoding"}));
  EXPECT_EQ(count, 3u);
}

TEST_F(JobStoreStatuses, DeleteFinishedRemovesCompleteCancelledAndError) {
  // Three of the six rows are finished. The rest keep their order, and a second call finds nothing
  // to delete.
  EXPECT_EQ(store.delete_finished(), 3u);
  EXPECT_EQ(RawDb(store.path()).column("SELECT id FROM jobs ORDER BY rowid"),
            (std::vector<std::string>{"job-z", "job-x", "job-v"}));
  EXPECT_EQ(store.delete_finished(), 0u);
}

// The value is pasted into the SQL as it is, so text carries its own quotes. The column name is
// used twice: to damage the row and to look for it in the error message.
struct CorruptCase {
  const char* name;
  const char* column;
  const char* sql_value;
};

class JobStoreCorruptRow : public JobStoreRows, public ::testing::WithParamInterface<CorruptCase> {};

TEST_P(JobStoreCorruptRow, EarlierRowsArriveThenLoadFails) {
  // The damage goes to the middle row, so the test can see both what arrives before it and that
  // nothing arrives after it.
  for (const char* id : {"job-a", "job-b", "job-c"}) store.insert(sample_job(id));
  const auto& c = GetParam();
  // A raw connection writes the value directly, past the store, which offers no way to write such
  // text.
  RawDb(store.path())
      .exec(std::string("UPDATE jobs SET ") + c.column + " = " + c.sql_value + " WHERE id = 'job-b'");

  std::vector<std::string> delivered;
  try {
    store.load_unfinished([&](JobData job) { delivered.push_back(job.id); });
    FAIL() << "the damaged row loaded";
  } catch (const StoreError& e) {
    const std::string message = e.what();
    EXPECT_NE(message.find("job-b"), std::string::npos) << message;
    EXPECT_NE(message.find(c.column), std::string::npos) << message;
  }
  // Jobs are handed over one by one as they are read, so the first had already arrived when the
  // second failed. A caller must expect a partial delivery before the exception.
  EXPECT_EQ(delivered, std::vector<std::string>{"job-a"});
  // The failed read leaves no transaction behind.
  store.insert(sample_job("job-d"));
  EXPECT_TRUE(store.find("job-d").has_value());
}

// The damage is of different kinds: text where a number belongs, JSON that breaks off, a stage
// that is not known, and 30 February, which has the right form but is no real day.
INSTANTIATE_TEST_SUITE_P(Cases, JobStoreCorruptRow,
                         ::testing::Values(CorruptCase{"TextCreationTime", "created_at", "'garbage'"},
                                           CorruptCase{"ImpossibleDate", "started_at",
                                                       "'2024-02-30 00:00:00'"},
                                           CorruptCase{"BrokenSettings", "settings", "'{\"crf\": '"},
                                           CorruptCase{"TextProgress", "progress", "'lots'"},
                                           CorruptCase{"TextSpeed", "fps", "'fast'"},
                                           CorruptCase{"UnknownStage", "stage", "'thinking'"}),
                         testing::CaseName());

struct UpdateCase {
  const char* name;
  JobUpdate update;
};

// Lets an update be built inside the parameter list below. A plain function pointer is enough
// because the lambdas capture nothing.
JobUpdate make_update(void (*fill)(JobUpdate&)) {
  JobUpdate update;
  fill(update);
  return update;
}

class JobStoreUpdate : public JobStoreRows, public ::testing::WithParamInterface<UpdateCase> {};

TEST_P(JobStoreUpdate, WritesOnlyTheGivenColumnsOfThatRow) {
  store.insert(sample_job("job-target"));
  // A second row shows whether the update is limited to its id.
  store.insert(sample_job("job-bystander"));
  const auto bystander = store.find("job-bystander");
  auto expected = store.find("job-target").value();
  // The expected row comes from apply_update, the same change made in memory. The test therefore
  // holds the two together: a field handled by one and not by the other fails here.
  apply_update(expected, GetParam().update);

  store.update("job-target", GetParam().update);

  EXPECT_EQ(store.find("job-target"), expected);
  EXPECT_EQ(store.find("job-bystander"), bystander);
}

// One case for each group of fields. The last sets a value that has no column, so the update has
// nothing to write and must still succeed and leave the row as it was.
INSTANTIATE_TEST_SUITE_P(
    Cases, JobStoreUpdate,
    ::testing::Values(
        UpdateCase{"Progress", make_update([](JobUpdate& u) { u.progress = 42; })},
        UpdateCase{"StatusAndStage",
                   make_update([](JobUpdate& u) { u.status = "transcoding", u.stage = "transcoding"; })},
        UpdateCase{"Error",
                   make_update([](JobUpdate& u) { u.status = "error", u.error = "ffmpeg exited with 1"; })},
        UpdateCase{"SpeedAndEta", make_update([](JobUpdate& u) { u.fps = 24.5, u.eta = "--:--"; })},
        UpdateCase{"Output",
                   make_update([](JobUpdate& u) { u.output_path = "/tmp/o.mp4", u.output_size = 9; })},
        UpdateCase{"MediaId", make_update([](JobUpdate& u) { u.media_id = "12345"; })},
        UpdateCase{"Times", make_update([](JobUpdate& u) {
                     u.started_at = parse_db_time("2024-03-01 11:00:00.000123");
                     u.completed_at = parse_db_time("2024-03-01 12:00:00");
                   })},
        UpdateCase{"DurationIsNotAColumn", make_update([](JobUpdate& u) { u.duration = 12.5; })}),
    testing::CaseName());

TEST_F(JobStoreRows, RepeatedUpdatesKeepTheLastValue) {
  store.insert(sample_job("job-a"));
  // Three separate writes to the same column: each replaces the one before, so 30 is left.
  for (int percent : {10, 20, 30}) {
    JobUpdate update;
    update.progress = percent;
    store.update("job-a", update);
  }
  EXPECT_EQ(store.find("job-a")->progress, 30);
}

TEST_F(JobStoreRows, UpdateOfUnknownIdChangesNothing) {
  store.insert(sample_job("job-a"));
  JobUpdate update;
  update.status = "complete";
  // No row matches, which is not an error. The update must neither create the row nor touch
  // another one.
  store.update("job-missing", update);
  EXPECT_FALSE(store.find("job-missing").has_value());
  EXPECT_EQ(store.find("job-a"), sample_job("job-a"));
}

TEST_F(JobStoreRows, DuplicateIdIsRejectedAndTheStoreStaysUsable) {
  auto first = sample_job("job-a");
  first.file_name = "first.mov";
  store.insert(first);
  auto second = sample_job("job-a");
  second.file_name = "second.mov";
  // The names differ so that the next check can tell which row is stored: the refused insert must
  // not replace the first one.
  EXPECT_THROW(store.insert(second), StoreError);
  EXPECT_EQ(store.find("job-a")->file_name, "first.mov");
  store.insert(sample_job("job-b"));  // no transaction was left open
  EXPECT_TRUE(store.find("job-b").has_value());
}

}  // namespace
}  // namespace vexmoor::jobqueue
