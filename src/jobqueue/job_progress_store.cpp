/*
 * Stores per-job progress in three SQLite tables and reads it back as one JobProgress. Every store
 * method goes through the one connection in Impl and wraps its statements in a transaction that is
 * committed last, so changes spanning several tables belong together. An upload is built up in
 * steps: record_initiated writes the asset and its part rows, then record_part and
 * record_confirmed update those rows and do nothing if they are absent. StoreJournal receives the
 * uploader's callbacks and passes them to the same methods, turning failures into warnings.
 */
#include "jobqueue/job_progress_store.hpp"

#include <system_error>

#include "common/log.hpp"
#include "jobqueue/job_store.hpp"
#include "jobqueue/sqlite_db.hpp"

namespace vexmoor::jobqueue {
namespace {

using sqlite::ResetOnExit;
using sqlite::Transaction;
using uploader::AssetCategory;
using uploader::Json;

namespace fs = std::filesystem;

// The primary keys carry the logic below: job_id is the conflict target of the upserts, and
// (job_id, category) makes INSERT OR REPLACE overwrite an asset. Only job_id ties the tables
// together; no foreign key cascades, so each deletion has to name all three.
constexpr const char* CREATE_TABLES[] = {
    R"(CREATE TABLE IF NOT EXISTS job_progress (
  job_id VARCHAR(50) NOT NULL PRIMARY KEY,
  source_size INTEGER,
  source_modified INTEGER,
  movie_path TEXT,
  movie_key TEXT,
  task_id TEXT
))",
    R"(CREATE TABLE IF NOT EXISTS upload_assets (
  job_id VARCHAR(50) NOT NULL,
  category VARCHAR(20) NOT NULL,
  asset_id TEXT,
  strategy VARCHAR(20),
  file_size INTEGER,
  upload_url TEXT,
  expires_at INTEGER,
  confirmed INTEGER NOT NULL,
  s3_key TEXT,
  PRIMARY KEY (job_id, category)
))",
    R"(CREATE TABLE IF NOT EXISTS upload_parts (
  job_id VARCHAR(50) NOT NULL,
  category VARCHAR(20) NOT NULL,
  part_number INTEGER NOT NULL,
  url TEXT NOT NULL,
  etag TEXT,
  PRIMARY KEY (job_id, category, part_number)
))",
};

// The text is part of the primary keys, so a change of wire_text would orphan rows already stored.
std::string category_text(AssetCategory category) {
  return std::string(uploader::wire_text(category));
}

// Reverses category_text by trying each category listed here. Text that matches none gives
// nothing, and load skips such rows; a new category must be added to this list to be read back.
std::optional<AssetCategory> category_of(const std::string& text) {
  for (const auto category : {AssetCategory::RAW, AssetCategory::THUMBNAIL, AssetCategory::TRANSCODED}) {
    if (uploader::wire_text(category) == text) return category;
  }
  return std::nullopt;
}

// Identifiers are kept as JSON, so a number stays a number.
sqlite::Value json_value(const Json& value) {
  // SQL NULL stands for JSON null, which json_column turns back.
  if (value.is_null()) return nullptr;
  // The string "7" is stored with its quotes and the number 7 without, so parsing tells them
  // apart.
  return value.dump();
}

// Parsing runs with exceptions off: malformed text yields a discarded value instead of ending the
// whole load.
Json json_column(const sqlite::Statement& statement, int column) {
  if (statement.is_null(column)) return nullptr;
  return Json::parse(statement.text(column), nullptr, false);
}

// IF NOT EXISTS makes this harmless on every later opening, but it also means that an existing
// table is never altered to match a changed definition.
sqlite::Connection& with_tables(sqlite::Connection& db, sqlite::TransactionStatements& transactions) {
  Transaction transaction(db, transactions, Transaction::Mode::Write);
  for (const char* sql : CREATE_TABLES) sqlite::Statement(db, sql).run();
  transaction.commit();
  return db;
}

}  // namespace

// Uses the error_code overloads, so a missing or unreadable file gives nothing instead of
// throwing. The tick count is only meant to be compared with another stamp for equality.
std::optional<SourceStamp> stamp_of(const fs::path& file) {
  std::error_code ec;
  const auto size = fs::file_size(file, ec);
  if (ec) return std::nullopt;
  const auto modified = fs::last_write_time(file, ec);
  if (ec) return std::nullopt;
  return SourceStamp{static_cast<std::int64_t>(size),
                     static_cast<std::int64_t>(modified.time_since_epoch().count())};
}

// Holds what every method needs: the connection and the transaction statements made on it.
struct JobProgressStore::Impl {
  explicit Impl(const fs::path& file) : db(file), transactions(db) { with_tables(db, transactions); }

  // Runs `statement` with `values` in a write transaction of its own.
  void write(const char* sql, const std::vector<sqlite::Value>& values) {
    Transaction transaction(db, transactions, Transaction::Mode::Write);
    sqlite::Statement statement(db, sql);
    // SQLite numbers its parameters from 1, so values[0] goes to the first question mark.
    for (std::size_t i = 0; i < values.size(); ++i) statement.bind(static_cast<int>(i + 1), values[i]);
    statement.run();
    transaction.commit();
  }

  // Must stay declared before transactions, which is constructed from it and has to be destroyed
  // first.
  sqlite::Connection db;
  sqlite::TransactionStatements transactions;
};

JobProgressStore::JobProgressStore(const fs::path& db_path) : impl_(std::make_unique<Impl>(db_path)) {}
JobProgressStore::~JobProgressStore() = default;

// Upsert that names only the stamp's columns, so a movie or task already in the row survives.
void JobProgressStore::record_source(const std::string& job_id, const SourceStamp& stamp) {
  impl_->write(
      "INSERT INTO job_progress (job_id, source_size, source_modified) VALUES (?, ?, ?) "
      "ON CONFLICT (job_id) DO UPDATE SET source_size = excluded.source_size, "
      "source_modified = excluded.source_modified",
      {job_id, stamp.size, stamp.modified});
}

// Also works without an earlier record_source: the new row then has no stamp, and load leaves the
// source unset.
void JobProgressStore::record_movie(const std::string& job_id, const std::string& path,
                                    const std::string& key) {
  impl_->write(
      "INSERT INTO job_progress (job_id, movie_path, movie_key) VALUES (?, ?, ?) "
      "ON CONFLICT (job_id) DO UPDATE SET movie_path = excluded.movie_path, movie_key = excluded.movie_key",
      {job_id, path, key});
}

// Asset, parts and task id go in together, so a reader never finds an asset whose part list is
// half written.
void JobProgressStore::record_initiated(const std::string& job_id, const Json& task_id,
                                        AssetCategory category, const uploader::AssetState& asset) {
  auto& db = impl_->db;
  Transaction transaction(db, impl_->transactions, Transaction::Mode::Write);
  const std::string kind = category_text(category);
  // A null task id leaves the stored one alone rather than clearing it; forget_upload is what
  // clears it.
  if (!task_id.is_null()) {
    sqlite::Statement task(db,
                           "INSERT INTO job_progress (job_id, task_id) VALUES (?, ?) "
                           "ON CONFLICT (job_id) DO UPDATE SET task_id = excluded.task_id");
    task.bind(1, job_id);
    task.bind(2, json_value(task_id));
    task.run();
  }
  // The old parts must go first: the same part numbers would break the primary key, and old etags
  // would mark parts of the new upload as accepted.
  sqlite::Statement drop_parts(db, "DELETE FROM upload_parts WHERE job_id = ? AND category = ?");
  drop_parts.bind(1, job_id);
  drop_parts.bind(2, kind);
  drop_parts.run();
  // REPLACE swaps the whole row, so an earlier confirmation and s3_key are reset too.
  sqlite::Statement put(
      db,
      "INSERT OR REPLACE INTO upload_assets (job_id, category, asset_id, strategy, file_size, "
      "upload_url, expires_at, confirmed, s3_key) VALUES (?, ?, ?, ?, ?, ?, ?, 0, NULL)");
  put.bind(1, job_id);
  put.bind(2, kind);
  put.bind(3, json_value(asset.asset_id));
  put.bind(4, asset.strategy);
  put.bind(5, asset.file_size);
  put.bind(6, asset.upload_url);
  put.bind(7, asset.expires_at);
  put.run();
  // Prepared once and run for each part. The etag starts as NULL, which load reads as not yet
  // accepted.
  sqlite::Statement part(db,
                         "INSERT INTO upload_parts (job_id, category, part_number, url, etag) "
                         "VALUES (?, ?, ?, ?, NULL)");
  for (const auto& url : asset.part_urls) {
    // A statement that has run must be reset before it can be bound again.
    ResetOnExit reset(part);
    part.bind(1, job_id);
    part.bind(2, kind);
    part.bind(3, static_cast<std::int64_t>(url.part_number));
    part.bind(4, url.url);
    part.run();
  }
  transaction.commit();
}

// Setting the etag is what marks the part as accepted. No row is inserted, so a part that
// record_initiated did not list is silently ignored.
void JobProgressStore::record_part(const std::string& job_id, AssetCategory category,
                                   const uploader::CompletedPart& part) {
  impl_->write("UPDATE upload_parts SET etag = ? WHERE job_id = ? AND category = ? AND part_number = ?",
               {part.etag, job_id, category_text(category), static_cast<std::int64_t>(part.part_number)});
}

// Needs the row from record_initiated as well; without it nothing is recorded and no error is
// raised.
void JobProgressStore::record_confirmed(const std::string& job_id, AssetCategory category,
                                        const Json& s3_key) {
  impl_->write("UPDATE upload_assets SET confirmed = 1, s3_key = ? WHERE job_id = ? AND category = ?",
               {json_value(s3_key), job_id, category_text(category)});
}

void JobProgressStore::forget_upload(const std::string& job_id) {
  auto& db = impl_->db;
  Transaction transaction(db, impl_->transactions, Transaction::Mode::Write);
  // The job_progress row is updated, not deleted, because it also holds the source and the movie.
  for (const char* sql :
       {"UPDATE job_progress SET task_id = NULL WHERE job_id = ?",
        "DELETE FROM upload_assets WHERE job_id = ?", "DELETE FROM upload_parts WHERE job_id = ?"}) {
    sqlite::Statement statement(db, sql);
    statement.bind(1, job_id);
    statement.run();
  }
  transaction.commit();
}

// One read transaction spans the three queries, so they see the same state of the database.
std::optional<JobProgress> JobProgressStore::load(const std::string& job_id) {
  auto& db = impl_->db;
  Transaction transaction(db, impl_->transactions, Transaction::Mode::Read);
  sqlite::Statement row(db,
                        "SELECT source_size, source_modified, movie_path, movie_key, task_id "
                        "FROM job_progress WHERE job_id = ?");
  row.bind(1, job_id);
  // The job_progress row decides: without it the job counts as unknown, even if asset rows exist.
  if (!row.step()) return std::nullopt;
  JobProgress progress;
  // A stamp needs both columns; half of one could not be compared.
  if (!row.is_null(0) && !row.is_null(1)) progress.source = SourceStamp{row.int64(0), row.int64(1)};
  if (!row.is_null(2)) progress.movie_path = row.text(2);
  if (!row.is_null(3)) progress.movie_key = row.text(3);
  progress.upload.task_id = json_column(row, 4);

  sqlite::Statement assets(
      db,
      "SELECT category, asset_id, strategy, file_size, upload_url, expires_at, confirmed, "
      "s3_key FROM upload_assets WHERE job_id = ?");
  assets.bind(1, job_id);
  while (assets.step()) {
    const auto category = category_of(assets.text(0));
    if (!category) continue;
    uploader::AssetState asset;
    asset.asset_id = json_column(assets, 1);
    if (!assets.is_null(2)) asset.strategy = assets.text(2);
    if (!assets.is_null(3)) asset.file_size = assets.int64(3);
    if (!assets.is_null(4)) asset.upload_url = assets.text(4);
    if (!assets.is_null(5)) asset.expires_at = assets.int64(5);
    asset.confirmed = assets.int64(6) != 0;
    asset.s3_key = json_column(assets, 7);
    progress.upload.assets.emplace(*category, std::move(asset));
  }
  // Runs after the assets because each part is attached to an asset already in the map. The
  // ordering gives part_urls and accepted ascending part numbers.
  sqlite::Statement parts(db,
                          "SELECT category, part_number, url, etag FROM upload_parts WHERE job_id = ? "
                          "ORDER BY category, part_number");
  parts.bind(1, job_id);
  while (parts.step()) {
    const auto category = category_of(parts.text(0));
    if (!category) continue;
    const auto found = progress.upload.assets.find(*category);
    // A part whose asset was not loaded has nowhere to go and is dropped.
    if (found == progress.upload.assets.end()) continue;
    const int number = static_cast<int>(parts.int64(1));
    found->second.part_urls.push_back({number, parts.text(2)});
    // An accepted part appears in both lists: with parts 1 to 3 and etags on 1 and 2, part_urls
    // has three entries and accepted has two.
    if (!parts.is_null(3)) found->second.accepted.push_back({number, parts.text(3)});
  }
  transaction.commit();
  return progress;
}

// The two ids must differ, or the deletions meant for the target would remove what is to be moved.
void JobProgressStore::hand_over(const std::string& from, const std::string& to) {
  auto& db = impl_->db;
  Transaction transaction(db, impl_->transactions, Transaction::Mode::Write);
  const auto run = [&](const char* sql, std::initializer_list<std::string> values) {
    sqlite::Statement statement(db, sql);
    int index = 1;
    for (const auto& value : values) statement.bind(index++, value);
    statement.run();
  };
  // Makes sure the UPDATE below has a row to fill; an existing one keeps its source stamp.
  run("INSERT OR IGNORE INTO job_progress (job_id) VALUES (?)", {to});
  // Copies every column but the stamp, and has to run before the row of `from` is deleted. If
  // `from` has no row, the subquery yields NULLs.
  run("UPDATE job_progress SET (movie_path, movie_key, task_id) = "
      "(SELECT movie_path, movie_key, task_id FROM job_progress WHERE job_id = ?) WHERE job_id = ?",
      {from, to});
  // Clears the target first, since moved rows with the same category or part number would collide
  // with its own.
  run("DELETE FROM upload_assets WHERE job_id = ?", {to});
  run("DELETE FROM upload_parts WHERE job_id = ?", {to});
  run("UPDATE upload_assets SET job_id = ? WHERE job_id = ?", {to, from});
  run("UPDATE upload_parts SET job_id = ? WHERE job_id = ?", {to, from});
  run("DELETE FROM job_progress WHERE job_id = ?", {from});
  transaction.commit();
}

// Unlike forget_upload this also drops the source and the movie, so load then finds nothing.
void JobProgressStore::forget(const std::string& job_id) {
  auto& db = impl_->db;
  Transaction transaction(db, impl_->transactions, Transaction::Mode::Write);
  for (const char* sql :
       {"DELETE FROM job_progress WHERE job_id = ?", "DELETE FROM upload_assets WHERE job_id = ?",
        "DELETE FROM upload_parts WHERE job_id = ?"}) {
    sqlite::Statement statement(db, sql);
    statement.bind(1, job_id);
    statement.run();
  }
  transaction.commit();
}

// Depends on the jobs table being in this database, and on finished jobs having been deleted from
// it beforehand.
void JobProgressStore::prune() {
  auto& db = impl_->db;
  Transaction transaction(db, impl_->transactions, Transaction::Mode::Write);
  for (const char* table : {"job_progress", "upload_assets", "upload_parts"}) {
    // A table name cannot be a bound parameter, so it is concatenated from the fixed list above.
    sqlite::Statement(db, std::string("DELETE FROM ") + table + " WHERE job_id NOT IN (SELECT id FROM jobs)")
        .run();
  }
  transaction.commit();
}

namespace {

// Binds the uploader's callbacks to one job id. It holds the store weakly, so an upload still
// running does not keep the database open.
class StoreJournal final : public uploader::UploadJournal {
 public:
  StoreJournal(std::weak_ptr<JobProgressStore> store, std::string job_id)
      : store_(std::move(store)), job_id_(std::move(job_id)) {}

  void initiated(const Json& task_id, AssetCategory category, const uploader::AssetState& asset) override {
    keep("the initiated asset",
         [&](JobProgressStore& store) { store.record_initiated(job_id_, task_id, category, asset); });
  }
  void part_accepted(AssetCategory category, const uploader::CompletedPart& part) override {
    keep("an accepted part", [&](JobProgressStore& store) { store.record_part(job_id_, category, part); });
  }
  void confirmed(AssetCategory category, const Json& s3_key) override {
    keep("a confirmed asset",
         [&](JobProgressStore& store) { store.record_confirmed(job_id_, category, s3_key); });
  }
  void task_forgotten() override {
    keep("that the task was forgotten", [&](JobProgressStore& store) { store.forget_upload(job_id_); });
  }

 private:
  // Common path of all callbacks: a std::exception from the store ends here as a warning, so
  // failed bookkeeping does not fail the upload.
  template <typename Write>
  void keep(const char* what, Write write) {
    // The shared pointer keeps the store alive for the length of the write. If it is already gone,
    // the step is dropped without a log line.
    const auto store = store_.lock();
    if (!store) return;
    try {
      write(*store);
    } catch (const std::exception& e) {
      LOG_WARNING(logging::get("jobqueue.models"), "[Job {}] Could not keep {}: {}", job_id_, what, e.what());
    }
  }

  std::weak_ptr<JobProgressStore> store_;
  std::string job_id_;
};

}  // namespace

std::shared_ptr<uploader::UploadJournal> make_upload_journal(std::weak_ptr<JobProgressStore> store,
                                                             std::string job_id) {
  return std::make_shared<StoreJournal>(std::move(store), std::move(job_id));
}

}  // namespace vexmoor::jobqueue
