// Opening the job database: table layout, upgrades of older files, files
// that cannot be opened, and the location of the file.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "jobqueue/job_store.hpp"
#include "jobqueue/store_test_support.hpp"
#include "platform/system.hpp"
#include "support/temp_env.hpp"

namespace vexmoor::jobqueue {
namespace {

using testing::RawDb;
using testing::TempDir;
using Rows = std::vector<std::vector<std::string>>;

// One expected column. Neither the primary key nor a default value is held here: table_info_of
// derives the key from the name "id" and expects no column to have a default.
struct ColumnDef {
  std::string name;
  std::string type;
  bool not_null;
};

// The table as the service has always declared it, before `settings`.
const std::vector<ColumnDef> BASE_COLUMNS = {{"id", "VARCHAR(50)", true},
                                             {"file_path", "VARCHAR(1000)", true},
                                             {"file_name", "VARCHAR(500)", true},
                                             {"file_size", "INTEGER", false},
                                             {"playlist_id", "VARCHAR(100)", true},
                                             {"project_id", "VARCHAR(100)", false},
                                             {"status", "VARCHAR(50)", false},
                                             {"progress", "INTEGER", false},
                                             {"stage", "VARCHAR(50)", false},
                                             {"error", "TEXT", false},
                                             {"preset", "VARCHAR(50)", false},
                                             {"crf", "INTEGER", false},
                                             {"max_width", "INTEGER", false},
                                             {"max_height", "INTEGER", false},
                                             {"fps", "FLOAT", false},
                                             {"eta", "VARCHAR(50)", false},
                                             {"output_path", "VARCHAR(1000)", false},
                                             {"output_size", "INTEGER", false},
                                             {"media_id", "VARCHAR(100)", false},
                                             {"created_at", "DATETIME", false},
                                             {"started_at", "DATETIME", false},
                                             {"completed_at", "DATETIME", false}};

// Taken by position, so a column inserted ahead of index 5 in BASE_COLUMNS would silently make
// this a different column. It has to stay below BASE_COLUMNS, because namespace-scope objects in
// one source file are initialised in the order they are defined.
const ColumnDef PROJECT_ID = BASE_COLUMNS[5];
const ColumnDef SETTINGS = {"settings", "TEXT", false};

// Works on its own copy, so BASE_COLUMNS is untouched. The remaining columns keep their order, and
// a name that is not in the list gives the list back unchanged.
std::vector<ColumnDef> without(std::vector<ColumnDef> columns, const std::string& name) {
  std::erase_if(columns, [&](const ColumnDef& c) { return c.name == name; });
  return columns;
}

// Appends at the end, which is where SQLite's ALTER TABLE ADD COLUMN puts a new column. That makes
// it fit for describing an upgraded table as well as a fresh one.
std::vector<ColumnDef> with(std::vector<ColumnDef> columns, std::vector<ColumnDef> more) {
  columns.insert(columns.end(), more.begin(), more.end());
  return columns;
}

// What PRAGMA table_info should report: name, type, notnull, pk, default.
Rows table_info_of(const std::vector<ColumnDef>& columns) {
  Rows rows;
  for (const auto& c : columns) {
    // Values are compared as text, so the flags are "1" and "0". For example, id becomes {"id",
    // "VARCHAR(50)", "1", "1", "<null>"}, and file_size becomes {"file_size", "INTEGER", "0", "0",
    // "<null>"}.
    rows.push_back({c.name, c.type, c.not_null ? "1" : "0", c.name == "id" ? "1" : "0", "<null>"});
  }
  return rows;
}

Rows table_info(const std::filesystem::path& file) {
  // The order by cid matters because the rows are compared by position with the expected list. The
  // word notnull is quoted since it is also an SQL keyword.
  return RawDb(file).query(
      "SELECT name, type, \"notnull\", pk, dflt_value FROM pragma_table_info('jobs') ORDER BY cid");
}

std::string create_sql(const std::vector<ColumnDef>& columns) {
  std::string sql = "CREATE TABLE jobs (";
  for (const auto& c : columns) {
    // For id this adds "id VARCHAR(50) NOT NULL PRIMARY KEY, ", and for error just "error TEXT, ".
    // The separator follows the last column too and is cut off after the loop.
    sql += c.name + " " + c.type + (c.not_null ? " NOT NULL" : "") + (c.name == "id" ? " PRIMARY KEY" : "") +
           ", ";
  }
  // Removes the final ", ". The list must hold at least one column, otherwise this would cut off
  // the opening " (" instead.
  sql.resize(sql.size() - 2);
  return sql + ")";
}

// The store lives in an inner block, so it is already destroyed when the captured text is fetched.
// The result therefore covers both opening and closing, and the file is no longer held by this
// store when the caller inspects it.
std::string open_capturing_stdout(const std::filesystem::path& file) {
  ::testing::internal::CaptureStdout();
  { JobStore store(file); }
  return ::testing::internal::GetCapturedStdout();
}

TEST(JobStoreSchema, FreshDatabaseHasEveryColumnInOrderAndPrintsNothing) {
  TempDir dir;
  const auto file = dir.path() / "jobs.db";
  EXPECT_EQ(open_capturing_stdout(file), "");
  const auto info = table_info(file);
  EXPECT_EQ(info, table_info_of(with(BASE_COLUMNS, {SETTINGS})));
  // Stops the test here if the table is too short, because the next line indexes column 5
  // directly.
  ASSERT_GT(info.size(), 5u);
  EXPECT_EQ(info[5][0], "project_id");
}

// One older table layout with the exact text that opening it must print and the layout it must end
// up with. The notices are compared whole, so their order and line breaks count as well.
struct UpgradeCase {
  const char* name;
  std::vector<ColumnDef> old_columns;
  const char* expected_notice;
  std::vector<ColumnDef> upgraded_columns;
};

class JobStoreUpgrade : public ::testing::TestWithParam<UpgradeCase> {};

// Builds an old file by hand, opens it twice through the store and then uses it. The second
// opening must print nothing, which shows that the upgrade found its columns already in place.
TEST_P(JobStoreUpgrade, AddsMissingColumnsOnceAndKeepsRows) {
  const auto& c = GetParam();
  TempDir dir;
  const auto file = dir.path() / "jobs.db";
  {
    // The inner block closes this raw connection before the store opens the same file.
    RawDb raw(file);
    raw.exec(create_sql(c.old_columns));
    // The column list leaves out project_id and settings because not every old layout has them.
    // One statement thus serves both cases.
    raw.exec(
        "INSERT INTO jobs (id, file_path, file_name, file_size, playlist_id, status, progress, stage, "
        "preset, "
        "crf, max_width, max_height, created_at) VALUES ('job-old', '/v/old.mov', 'old.mov', 10, 'pl', "
        "'queued', 0, 'queued', 'medium', 23, 1920, 1080, '2023-05-06 07:08:09.123456')");
  }

  EXPECT_EQ(open_capturing_stdout(file), c.expected_notice);
  EXPECT_EQ(table_info(file), table_info_of(c.upgraded_columns));
  EXPECT_EQ(open_capturing_stdout(file), "");

  JobStore store(file);
  // Only some fields are set. The comparison below covers the whole JobData, so the defaults of
  // the rest must agree with the inserted row: status and stage 'queued', preset 'medium', crf 23
  // and size 1920 by 1080. A changed default needs a matching change in the row.
  JobData old_job;
  old_job.id = "job-old";
  old_job.file_path = "/v/old.mov";
  old_job.file_name = "old.mov";
  old_job.file_size = 10;
  old_job.playlist_id = "pl";
  old_job.created_at = parse_db_time("2023-05-06 07:08:09.123456");
  std::vector<JobData> loaded;
  store.load_unfinished([&](JobData job) { loaded.push_back(std::move(job)); });
  EXPECT_EQ(loaded, std::vector<JobData>{old_job});

  // New rows land in the added columns by name, wherever the upgrade put them.
  auto new_job = testing::sample_job("job-new");
  // In the first case project_id sits near the end of the table, in the second at index 5. Reading
  // the same job back in both shows that the store does not depend on column positions.
  new_job.project_id = "project-9";
  new_job.settings = Json{{"crf", 18}};
  store.insert(new_job);
  EXPECT_EQ(store.find("job-new"), new_job);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, JobStoreUpgrade,
    ::testing::Values(
        UpgradeCase{
            "LacksProjectAndSettings", without(BASE_COLUMNS, "project_id"),
            "[Database] Adding missing column: project_id\n[Database] Adding missing column: settings\n",
            with(without(BASE_COLUMNS, "project_id"), {PROJECT_ID, SETTINGS})},
        UpgradeCase{"LacksSettingsOnly", BASE_COLUMNS, "[Database] Adding missing column: settings\n",
                    with(BASE_COLUMNS, {SETTINGS})}),
    testing::CaseName());

// A way to spoil the database path. The function gets the path the store is about to open and puts
// something unusable there, or leaves it absent.
struct BadFileCase {
  const char* name;
  void (*make)(const std::filesystem::path& file);
};

class JobStoreOpenFailure : public ::testing::TestWithParam<BadFileCase> {};

TEST_P(JobStoreOpenFailure, ThrowsNamingTheFile) {
  TempDir dir;
  const auto file = dir.path() / "sub" / "jobs.db";
  GetParam().make(file);
  // False for the directory and for the missing folder, so the comparison of contents at the end
  // runs only for the plain text file.
  const bool existed = std::filesystem::is_regular_file(file);
  const std::string before = existed ? testing::read_file(file) : "";
  try {
    JobStore store(file);
    // FAIL records the failure and returns rather than throwing a StoreError, so the handler below
    // cannot mistake it for the expected refusal.
    FAIL() << "opened " << file;
  } catch (const StoreError& e) {
    // The search text ends with ": ", so a reason may follow, but its wording is left open.
    EXPECT_NE(std::string(e.what()).find("Cannot open job database " + file.string() + ": "),
              std::string::npos)
        << e.what();
  }
  if (existed) {
    EXPECT_EQ(testing::read_file(file), before);  // a foreign file is left alone
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, JobStoreOpenFailure,
    ::testing::Values(BadFileCase{"Directory",
                                  [](const auto& file) { std::filesystem::create_directories(file); }},
                      BadFileCase{"NotADatabase",
                                  [](const auto& file) {
                                    // SQLite recognises a database by its header, which a run of
                                    // 'x' does not match.
                                    testing::write_file(
                                        file, std::string(4096, 'x') + "\nplain text, not a database\n");
                                  }},
                      BadFileCase{"MissingFolder", [](const auto&) {}}),
    testing::CaseName());

TEST(JobStorePath, IsJobsDbInTheVexmoorFolderWhichIsCreated) {
  TempDir home;
  testing::ScopedEnv env;
  // HOME and APPDATA both point into the temporary folder, so the path lands there whichever of
  // the two the platform code reads.
  env.set("HOME", home.path().string());
  env.set("APPDATA", (home.path() / "AppData").string());
  const auto path = get_database_path();
  EXPECT_EQ(path, platform::vexmoor_dir() / "jobs.db");
  // A search that may only match at position 0 works as a "starts with" test, so the path must lie
  // below the temporary home.
  EXPECT_EQ(path.string().rfind(home.path().string(), 0), 0u) << path;
  EXPECT_TRUE(std::filesystem::is_directory(path.parent_path()));
}

}  // namespace
}  // namespace vexmoor::jobqueue
