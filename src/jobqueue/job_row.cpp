/*
 * Turns rows of the jobs table into JobData and jobs or their changes back into values to bind.
 * Reading goes by position: the enum, the name array and the SELECT built from it share one order,
 * and each column passes through a checked read that throws StoreError on a mismatch. Writing has
 * two paths: a new row binds values by position to the INSERT text, while an update yields name
 * and value pairs for just the fields that are present. Columns the INSERT leaves out, such as
 * error and output_path, get their values through updates.
 */
#include "jobqueue/job_row.hpp"

#include <sqlite3.h>

#include <limits>
#include <stdexcept>

#include "jobqueue/job_store.hpp"

namespace vexmoor::jobqueue {

namespace {

// Positions in job_select_columns(); COLUMN_NAMES follows the same order.
enum Column : int {
  // A new column goes at the same place here and in COLUMN_NAMES. A name left out there still
  // compiles, because the array's size comes from COLUMN_COUNT, and leaves a null pointer at its
  // end.
  ID,
  FILE_PATH,
  FILE_NAME,
  FILE_SIZE,
  PLAYLIST_ID,
  PROJECT_ID,
  STATUS,
  PROGRESS,
  STAGE,
  ERROR,
  PRESET,
  CRF,
  MAX_WIDTH,
  MAX_HEIGHT,
  FPS,
  ETA,
  OUTPUT_PATH,
  OUTPUT_SIZE,
  MEDIA_ID,
  CREATED_AT,
  STARTED_AT,
  COMPLETED_AT,
  SETTINGS,
  COLUMN_COUNT
};

constexpr const char* COLUMN_NAMES[COLUMN_COUNT] = {
    "id",        "file_path",  "file_name",  "file_size",    "playlist_id", "project_id",
    "status",    "progress",   "stage",      "error",        "preset",      "crf",
    "max_width", "max_height", "fps",        "eta",          "output_path", "output_size",
    "media_id",  "created_at", "started_at", "completed_at", "settings"};

// Typed reads of one row; a value of the wrong kind fails the whole row
// rather than turning into a silent default.
class RowReader {
 public:
  // Keeps a reference, so the statement must outlive the reader and stay on the same row while it
  // is read.
  explicit RowReader(const sqlite::Statement& row) : row_(row) {}

  // The type is checked before the value is fetched, since SQLite may convert a value on fetching
  // it. NULL fails here too, which makes the column mandatory.
  std::string text(Column c) const {
    if (row_.type(c) != SQLITE_TEXT) fail(c, "expected text");
    return row_.text(c);
  }
  std::optional<std::string> optional_text(Column c) const {
    return row_.is_null(c) ? std::nullopt : std::optional(text(c));
  }

  std::int64_t integer(Column c) const {
    if (row_.type(c) != SQLITE_INTEGER) fail(c, "expected an integer");
    return row_.int64(c);
  }
  std::optional<std::int64_t> optional_integer(Column c) const {
    return row_.is_null(c) ? std::nullopt : std::optional(integer(c));
  }
  int small_integer(Column c) const {
    const auto value = integer(c);
    // Checked before the cast, which would otherwise change the number silently: 2147483648 fails
    // instead of turning negative.
    if (value < std::numeric_limits<int>::min() || value > std::numeric_limits<int>::max())
      fail(c, "out of range");
    return static_cast<int>(value);
  }

  std::optional<double> optional_real(Column c) const {
    if (row_.is_null(c)) return std::nullopt;
    // FLOAT affinity may hand back a whole number as an integer.
    if (row_.type(c) != SQLITE_FLOAT && row_.type(c) != SQLITE_INTEGER) fail(c, "expected a number");
    return row_.real(c);
  }

  std::optional<TimePoint> optional_time(Column c) const {
    const auto value = optional_text(c);
    if (!value) return std::nullopt;
    try {
      return parse_db_time(*value);
    } catch (const std::invalid_argument& e) {
      // fail() does not return, so this path needs no return value.
      fail(c, e.what());
    }
  }

  // A word of the job's vocabulary stored as its text.
  template <class Word>
  Word word(Column c) const {
    const std::string value = text(c);
    const std::optional<Word> word = Word::from_text(value);
    if (!word) fail(c, "unknown value '" + value + "'");
    return *word;
  }

  std::optional<Json> optional_json(Column c) const {
    const auto value = optional_text(c);
    if (!value) return std::nullopt;
    try {
      // SQL NULL has already given nothing; the stored text "null" parses to a present JSON null,
      // which is a different result.
      return Json::parse(*value);
    } catch (const Json::exception& e) {
      fail(c, e.what());
    }
  }

 private:
  [[noreturn]] void fail(Column c, const std::string& reason) const {
    // Tests the id's type directly instead of calling text(ID), which would come back here without
    // end when the id itself is the bad column.
    const std::string id = row_.type(ID) == SQLITE_TEXT ? row_.text(ID) : "?";
    throw StoreError("Cannot read job " + id + ": column " + COLUMN_NAMES[c] + ": " + reason);
  }

  const sqlite::Statement& row_;
};

sqlite::Value optional_value(const std::optional<std::string>& v) {
  return v ? sqlite::Value(*v) : sqlite::Value(nullptr);
}

sqlite::Value optional_value(const std::optional<std::int64_t>& v) {
  return v ? sqlite::Value(*v) : sqlite::Value(nullptr);
}

}  // namespace

const std::string& job_select_columns() {
  // Built once, on the first call, as "id, file_path, ..."; the returned reference stays valid
  // while the program runs.
  static const std::string columns = [] {
    std::string joined;
    for (const char* name : COLUMN_NAMES) joined += (joined.empty() ? "" : ", ") + std::string(name);
    return joined;
  }();
  return columns;
}

JobData job_from_row(const sqlite::Statement& row) {
  // The first value that does not convert throws, so no half-filled job is returned. The job's
  // kind has no column and is not set here.
  const RowReader read(row);
  JobData job;
  job.id = read.text(ID);
  job.file_path = read.text(FILE_PATH);
  job.file_name = read.text(FILE_NAME);
  job.file_size = read.integer(FILE_SIZE);
  job.playlist_id = read.text(PLAYLIST_ID);
  job.project_id = read.optional_text(PROJECT_ID);
  job.status = read.word<JobStatus>(STATUS);
  job.progress = read.small_integer(PROGRESS);
  job.stage = read.word<JobStage>(STAGE);
  job.error = read.optional_text(ERROR);
  job.preset = read.optional_text(PRESET);
  job.crf = read.optional_integer(CRF);
  job.max_width = read.optional_integer(MAX_WIDTH);
  job.max_height = read.optional_integer(MAX_HEIGHT);
  job.fps = read.optional_real(FPS);
  job.eta = read.optional_text(ETA);
  job.output_path = read.optional_text(OUTPUT_PATH);
  job.output_size = read.optional_integer(OUTPUT_SIZE);
  job.media_id = read.optional_text(MEDIA_ID);
  job.created_at = read.optional_time(CREATED_AT);
  job.started_at = read.optional_time(STARTED_AT);
  job.completed_at = read.optional_time(COMPLETED_AT);
  job.settings = read.optional_json(SETTINGS);
  return job;
}

// The 15 columns, the 15 placeholders and the list in insert_values must change together. Values
// bind by position, so two swapped text columns would be stored without an error.
const char* const JOB_INSERT_SQL =
    "INSERT INTO jobs (id, file_path, file_name, file_size, playlist_id, project_id, status, progress, "
    "stage, "
    "preset, crf, max_width, max_height, created_at, settings) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

std::vector<sqlite::Value> insert_values(const JobData& job) {
  sqlite::Value settings = nullptr;
  if (job.settings) {
    try {
      // dump() throws on strings that are not valid UTF-8; without settings the value stays null.
      settings = job.settings->dump();
    } catch (const Json::exception& e) {
      throw StoreError(std::string("settings cannot be written as JSON: ") + e.what());
    }
  }
  // Status, progress and stage are constants, not read from the job: one holding progress 40 is
  // still stored as queued at 0. A creation time filled in here reaches the row only, as the job
  // is const.
  return {job.id,
          job.file_path,
          job.file_name,
          job.file_size,
          job.playlist_id,
          optional_value(job.project_id),
          std::string(JobStatus(JobStatus::Queued).text()),
          std::int64_t{0},
          std::string(JobStage(JobStage::Queued).text()),
          optional_value(job.preset),
          optional_value(job.crf),
          optional_value(job.max_width),
          optional_value(job.max_height),
          format_db_time(job.created_at.value_or(utc_now())),
          std::move(settings)};
}

// An absent field is left out, so its stored value stands; absence does not clear a column. The
// changes JobRun records when uploading starts give five pairs: status, progress 50, stage,
// output_path and output_size. Their overall estimate is not stored, and an update holding nothing
// else gives an empty list.
std::vector<ColumnValue> update_values(const JobUpdate& update) {
  std::vector<ColumnValue> values;
  if (update.status) values.push_back({"status", std::string(update.status->text())});
  if (update.progress) values.push_back({"progress", std::int64_t{*update.progress}});
  if (update.stage) values.push_back({"stage", std::string(update.stage->text())});
  if (update.error) values.push_back({"error", *update.error});
  if (update.fps) values.push_back({"fps", *update.fps});
  if (update.eta) values.push_back({"eta", *update.eta});
  if (update.output_path) values.push_back({"output_path", *update.output_path});
  if (update.output_size) values.push_back({"output_size", *update.output_size});
  if (update.media_id) values.push_back({"media_id", *update.media_id});
  if (update.started_at) values.push_back({"started_at", format_db_time(*update.started_at)});
  if (update.completed_at) values.push_back({"completed_at", format_db_time(*update.completed_at)});
  return values;
}

}  // namespace vexmoor::jobqueue
