/*
 * Wraps SQLite handles in owning objects and turns failing result codes into StoreError. A
 * Statement keeps a pointer to its Connection for error messages, so the connection must outlive
 * it. A Transaction borrows the prepared BEGIN, COMMIT and ROLLBACK statements and resets each
 * after use, which lets one set serve one transaction after another.
 */
#include "jobqueue/sqlite_db.hpp"

#include <sqlite3.h>

#include <type_traits>

#include "jobqueue/job_store.hpp"
#include "platform/system.hpp"

namespace vexmoor::jobqueue::sqlite {

namespace {

// Long enough to ride out another process's commit, short enough that a
// stuck lock surfaces as an error rather than a hung service.
constexpr int BUSY_TIMEOUT_MS = 5000;

}  // namespace

Connection::Connection(const std::filesystem::path& file) {
  const int rc = sqlite3_open_v2(platform::utf8_of(file).c_str(), &db_,
                                 SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  if (rc != SQLITE_OK) {
    // The handle is allocated even on failure and carries the reason.
    std::string reason = db_ != nullptr ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
    // The destructor does not run when a constructor throws, so the handle is closed here. The
    // message was copied first because its memory belongs to the handle.
    sqlite3_close_v2(db_);
    db_ = nullptr;
    throw StoreError(reason);
  }
  sqlite3_busy_timeout(db_, BUSY_TIMEOUT_MS);
}

Connection::~Connection() {
  sqlite3_close_v2(db_);
}

std::string Connection::last_error() const {
  return sqlite3_errmsg(db_);
}

std::int64_t Connection::changes() const {
  return sqlite3_changes64(db_);
}

// SQLite switches autocommit off at BEGIN and on again once the transaction has ended, by whatever
// means.
bool Connection::in_transaction() const {
  return sqlite3_get_autocommit(db_) == 0;
}

Statement::Statement(Connection& db, std::string_view sql) : db_(&db) {
  // The length is passed because a string_view need not end in a zero byte. With no tail pointer,
  // only the first SQL statement in the text is compiled and the rest is ignored.
  const int rc = sqlite3_prepare_v3(db.handle(), sql.data(), static_cast<int>(sql.size()),
                                    SQLITE_PREPARE_PERSISTENT, &stmt_, nullptr);
  if (rc != SQLITE_OK) throw StoreError(db.last_error());
}

Statement::~Statement() {
  sqlite3_finalize(stmt_);
}

Statement::Statement(Statement&& other) noexcept : db_(other.db_), stmt_(other.stmt_) {
  // Leaves the source with a null handle, which sqlite3_finalize ignores, so the statement is
  // finalized once.
  other.stmt_ = nullptr;
}

// SQLITE_TRANSIENT makes SQLite copy the text during the call, so a temporary string may be
// passed. A statement that has been stepped must be reset before it is bound again, or SQLite
// refuses the bind and this throws.
void Statement::bind(int index, const Value& value) {
  const int rc = std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::nullptr_t>)
          return sqlite3_bind_null(stmt_, index);
        else if constexpr (std::is_same_v<T, std::int64_t>)
          return sqlite3_bind_int64(stmt_, index, v);
        else if constexpr (std::is_same_v<T, double>)
          return sqlite3_bind_double(stmt_, index, v);
        else
          return sqlite3_bind_text64(stmt_, index, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
      },
      value);
  if (rc != SQLITE_OK) throw StoreError(db_->last_error());
}

bool Statement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  throw StoreError(db_->last_error());
}

void Statement::run() {
  while (step()) {
  }
}

void Statement::reset() noexcept {
  // The result code only repeats a failure that step() has already thrown. sqlite3_reset keeps the
  // bound values, hence the separate clearing.
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

bool Statement::is_null(int column) const {
  return type(column) == SQLITE_NULL;
}

int Statement::type(int column) const {
  return sqlite3_column_type(stmt_, column);
}

std::int64_t Statement::int64(int column) const {
  return sqlite3_column_int64(stmt_, column);
}

double Statement::real(int column) const {
  return sqlite3_column_double(stmt_, column);
}

std::string Statement::text(int column) const {
  // The text is fetched before its size because the fetch may convert the column, and the byte
  // count must describe the converted form. NULL becomes an empty string.
  const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  const int size = sqlite3_column_bytes(stmt_, column);
  return data == nullptr ? std::string() : std::string(data, static_cast<std::size_t>(size));
}

TransactionStatements::TransactionStatements(Connection& db)
    : begin_read(db, "BEGIN"),
      begin_write(db, "BEGIN IMMEDIATE"),
      commit(db, "COMMIT"),
      rollback(db, "ROLLBACK") {}

Transaction::Transaction(Connection& db, TransactionStatements& statements, Mode mode)
    : db_(db), statements_(statements) {
  Statement& begin = mode == Mode::Write ? statements.begin_write : statements.begin_read;
  ResetOnExit reset(begin);
  // If BEGIN fails, the constructor throws and the destructor never runs, so no rollback is tried.
  begin.run();
}

Transaction::~Transaction() {
  // SQLite may already have rolled back on its own (disk full, I/O error).
  if (!open_ || !db_.in_transaction()) return;
  try {
    ResetOnExit reset(statements_.rollback);
    statements_.rollback.run();
  } catch (const StoreError&) {
    // Nothing more can be done here; the next BEGIN reports the state.
  }
}

void Transaction::commit() {
  ResetOnExit reset(statements_.commit);
  statements_.commit.run();
  // Reached only after COMMIT succeeded; when it throws, open_ stays true and the destructor still
  // rolls back.
  open_ = false;
}

}  // namespace vexmoor::jobqueue::sqlite
