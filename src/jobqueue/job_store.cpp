#include "jobqueue/job_store.hpp"

#include <unordered_map>

#include "common/log.hpp"
#include "jobqueue/job_row.hpp"
#include "jobqueue/job_schema.hpp"
#include "jobqueue/logs.hpp"
#include "jobqueue/sqlite_db.hpp"
#include "platform/system.hpp"

namespace vexmoor::jobqueue {

namespace {

using sqlite::ResetOnExit;
using sqlite::Transaction;

// WAL keeps the single writer cheap; FULL makes each commit reach the disk
// before it returns, so a crash never loses a change already reported.
// Returns `db` so that it can run inside a member initializer list.
sqlite::Connection& with_durability(sqlite::Connection& db) {
  // Also the first read of the file: a file that is not a database fails
  // here, at opening, instead of at the first job operation.
  sqlite::Statement journal(db, "PRAGMA journal_mode = WAL");
  const std::string mode = journal.step() ? journal.text(0) : "";
  if (mode != "wal") LOG_WARNING(store_log(), "Job database runs in journal mode '{}', not WAL", mode);
  sqlite::Statement(db, "PRAGMA synchronous = FULL").run();
  return db;
}

// Runs the upgrades and the table creation; returns `db` like the above.
sqlite::Connection& with_jobs_table(sqlite::Connection& db, sqlite::TransactionStatements& transactions) {
  // The statements prepared after this name the table's columns, so preparing them on a database
  // without the table, or with an older layout, would fail.
  prepare_jobs_table(db, transactions);
  return db;
}

// Changes to status and progress give "UPDATE jobs SET status = ?, progress = ? WHERE id = ?". The
// id is the last parameter, after the values in list order. An empty list would give invalid SQL,
// so update() returns before calling this.
std::string update_sql(const std::vector<ColumnValue>& changes) {
  std::string sql = "UPDATE jobs SET ";
  for (std::size_t i = 0; i < changes.size(); ++i) {
    if (i > 0) sql += ", ";
    sql += changes[i].column;
    sql += " = ?";
  }
  return sql + " WHERE id = ?";
}

// Runs `body`, prefixing a StoreError's message with what was being done.
template <typename Body>
auto with_context(const std::string& action, Body&& body) {
  try {
    return body();
  } catch (const StoreError& e) {
    // Other exception types pass through unchanged, for instance one thrown by the on_job callback
    // of load_unfinished.
    throw StoreError(action + ": " + e.what());
  }
}

// The texts of the statuses that are finished (or not) as an SQL list.
std::string statuses_where_finished(bool finished) {
  std::string list;
  for (const JobStatus::Value value : JobStatus::VALUES) {
    const JobStatus status(value);
    if (status.finished() != finished) continue;
    list += (list.empty() ? "'" : ", '") + std::string(status.text()) + "'";
  }
  return list;
}

// The statements every store operation reuses; prepared once the table exists.
struct JobStatements {
  explicit JobStatements(sqlite::Connection& db)
      : insert(db, JOB_INSERT_SQL),
        select_unfinished(db, "SELECT " + job_select_columns() + " FROM jobs WHERE status IN (" +
                                  statuses_where_finished(false) + ") ORDER BY rowid"),
        select_by_id(db, "SELECT " + job_select_columns() + " FROM jobs WHERE id = ?"),
        delete_finished(db, "DELETE FROM jobs WHERE status IN (" + statuses_where_finished(true) + ")"),
        select_files(db, "SELECT file_path, output_path, status IN (" + statuses_where_finished(true) +
                             ") FROM jobs") {}

  sqlite::Statement insert;
  sqlite::Statement select_unfinished;
  sqlite::Statement select_by_id;
  sqlite::Statement delete_finished;
  sqlite::Statement select_files;
};

}  // namespace

std::filesystem::path get_database_path() {
  const auto folder = platform::vexmoor_dir();
  // Does nothing when the folder exists. A failure here is a filesystem_error, not a StoreError.
  std::filesystem::create_directories(folder);
  return folder / "jobs.db";
}

struct JobStore::Impl {
  explicit Impl(const std::filesystem::path& file)
      : path(file),
        db(file),
        transactions(with_durability(db)),
        statements(with_jobs_table(db, transactions)) {}

  // The statement for one set of updated columns, prepared on first use.
  sqlite::Statement& update_statement(const std::string& sql) {
    // The SQL text is the key, so updates of the same columns share one statement. References into
    // an unordered_map stay valid when it grows, so the returned one survives later additions.
    auto it = updates.find(sql);
    if (it == updates.end()) it = updates.emplace(sql, sqlite::Statement(db, sql)).first;
    return it->second;
  }

  std::filesystem::path path;
  sqlite::Connection db;  // first of the SQLite members, so destroyed last
  sqlite::TransactionStatements transactions;
  JobStatements statements;
  std::unordered_map<std::string, sqlite::Statement> updates;
};

JobStore::JobStore(const std::filesystem::path& db_path)
    : impl_(with_context("Cannot open job database " + db_path.string(),
                         [&] { return std::make_unique<Impl>(db_path); })) {}

// Defined here because unique_ptr needs the complete Impl to destroy it.
JobStore::~JobStore() = default;

const std::filesystem::path& JobStore::path() const {
  return impl_->path;
}

void JobStore::insert(const JobData& job) {
  with_context("Cannot insert job " + job.id, [&] {
    // Converted before the write transaction begins, so settings that cannot be written as JSON
    // fail without taking the write lock.
    const auto values = insert_values(job);
    auto& statement = impl_->statements.insert;
    Transaction transaction(impl_->db, impl_->transactions, Transaction::Mode::Write);
    // Declared after the transaction and so destroyed before it: on an exception the statement is
    // reset first, and only then does the transaction go.
    ResetOnExit reset(statement);
    // SQLite numbers parameters from 1, the vector from 0.
    for (std::size_t i = 0; i < values.size(); ++i) statement.bind(static_cast<int>(i + 1), values[i]);
    statement.run();
    transaction.commit();
  });
}

void JobStore::update(const std::string& id, const JobUpdate& update) {
  const auto changes = update_values(update);
  // An update that carries nothing but a duration has no column to write and ends here without
  // touching the database.
  if (changes.empty()) return;
  with_context("Cannot update job " + id, [&] {
    auto& statement = impl_->update_statement(update_sql(changes));
    Transaction transaction(impl_->db, impl_->transactions, Transaction::Mode::Write);
    ResetOnExit reset(statement);
    int index = 1;
    for (const auto& change : changes) statement.bind(index++, change.value);
    // After the loop the index stands one past the last change, which is the place of the id: with
    // two changes it is 3.
    statement.bind(index, id);
    statement.run();
    transaction.commit();
  });
}

std::size_t JobStore::load_unfinished(const std::function<void(JobData)>& on_job) {
  return with_context("Cannot load jobs", [&] {
    auto& statement = impl_->statements.select_unfinished;
    Transaction transaction(impl_->db, impl_->transactions, Transaction::Mode::Read);
    ResetOnExit reset(statement);
    std::size_t delivered = 0;
    while (statement.step()) {
      // An exception from the conversion or the callback leaves the loop before the count goes up,
      // and ends the walk.
      on_job(job_from_row(statement));
      ++delivered;
    }
    transaction.commit();
    return delivered;
  });
}

std::vector<JobStore::RowFiles> JobStore::row_files() {
  return with_context("Cannot read job files", [&] {
    auto& statement = impl_->statements.select_files;
    Transaction transaction(impl_->db, impl_->transactions, Transaction::Mode::Read);
    ResetOnExit reset(statement);
    std::vector<RowFiles> rows;
    while (statement.step()) {
      RowFiles row;
      row.file_path = statement.text(0);
      if (!statement.is_null(1)) row.output_path = statement.text(1);
      row.finished = statement.int64(2) != 0;
      rows.push_back(std::move(row));
    }
    transaction.commit();
    return rows;
  });
}

std::size_t JobStore::delete_finished() {
  return with_context("Cannot delete finished jobs", [&] {
    auto& statement = impl_->statements.delete_finished;
    Transaction transaction(impl_->db, impl_->transactions, Transaction::Mode::Write);
    ResetOnExit reset(statement);
    statement.run();
    // Read straight after the DELETE, because SQLite's count describes the latest data change on
    // the connection.
    const auto deleted = static_cast<std::size_t>(impl_->db.changes());
    transaction.commit();
    return deleted;
  });
}

std::optional<JobData> JobStore::find(const std::string& id) {
  return with_context("Cannot find job " + id, [&]() -> std::optional<JobData> {
    auto& statement = impl_->statements.select_by_id;
    Transaction transaction(impl_->db, impl_->transactions, Transaction::Mode::Read);
    ResetOnExit reset(statement);
    statement.bind(1, id);
    std::optional<JobData> job;
    // The id is the primary key, so there is at most one row and a single step is enough.
    if (statement.step()) job = job_from_row(statement);
    transaction.commit();
    return job;
  });
}

JobStore::Durability JobStore::durability() {
  // Rarely asked, so these statements are not kept.
  sqlite::Statement journal(impl_->db, "PRAGMA journal_mode");
  // The synchronous level belongs to a connection, not to the file, so another connection could
  // give a different answer.
  sqlite::Statement synchronous(impl_->db, "PRAGMA synchronous");
  Durability result;
  if (journal.step()) result.journal_mode = journal.text(0);
  if (synchronous.step()) result.synchronous = static_cast<int>(synchronous.int64(0));
  return result;
}

}  // namespace vexmoor::jobqueue
