#pragma once
// Thin RAII wrappers over the SQLite C API, used only by the job store. Every
// failure throws StoreError carrying SQLite's own message.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>

struct sqlite3;
struct sqlite3_stmt;

namespace vexmoor::jobqueue::sqlite {

// A value bound to a statement parameter.
using Value = std::variant<std::nullptr_t, std::int64_t, double, std::string>;

// One open connection to a database file.
class Connection {
 public:
  // Opens the file read-write, creating it when missing. Throws StoreError
  // with SQLite's reason.
  explicit Connection(const std::filesystem::path& file);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // The raw handle, for the few calls these wrappers do not cover.
  sqlite3* handle() const { return db_; }
  // SQLite's message for the last failure on this connection.
  std::string last_error() const;
  // Rows changed by the last INSERT, UPDATE or DELETE.
  std::int64_t changes() const;
  // True while an explicit transaction is open.
  bool in_transaction() const;

 private:
  sqlite3* db_ = nullptr;
};

// A prepared statement, kept for reuse: reset it after each use (ResetOnExit).
class Statement {
 public:
  // Prepares `sql`. Throws StoreError when SQLite refuses it.
  Statement(Connection& db, std::string_view sql);
  ~Statement();
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&&) = delete;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // Binds a parameter; indexes start at 1.
  void bind(int index, const Value& value);
  // Advances once: true when a row is ready, false when the statement is done.
  bool step();
  // Steps to the end, ignoring any rows (DDL, pragmas that answer a row).
  void run();
  // Back to the start, with every parameter cleared.
  void reset() noexcept;

  // Column access on the current row; indexes start at 0.
  bool is_null(int column) const;
  // SQLITE_INTEGER, SQLITE_FLOAT, SQLITE_TEXT, SQLITE_BLOB or SQLITE_NULL.
  int type(int column) const;
  std::int64_t int64(int column) const;
  double real(int column) const;
  std::string text(int column) const;

 private:
  Connection* db_;
  sqlite3_stmt* stmt_ = nullptr;
};

// Resets a statement when the scope ends, so a cached statement is ready for
// its next use even after a failure.
class ResetOnExit {
 public:
  explicit ResetOnExit(Statement& statement) : statement_(statement) {}
  ~ResetOnExit() { statement_.reset(); }
  ResetOnExit(const ResetOnExit&) = delete;
  ResetOnExit& operator=(const ResetOnExit&) = delete;

 private:
  Statement& statement_;
};

// The four statements that open and close transactions, prepared once.
struct TransactionStatements {
  explicit TransactionStatements(Connection& db);
  Statement begin_read;
  Statement begin_write;
  Statement commit;
  Statement rollback;
};

// One transaction: rolled back when the scope ends without commit(). A write
// transaction takes the write lock at once (BEGIN IMMEDIATE), so it never
// fails half-way for lack of the lock.
class Transaction {
 public:
  enum class Mode { Read, Write };
  Transaction(Connection& db, TransactionStatements& statements, Mode mode);
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  // Commits; throws StoreError, after which the destructor rolls back.
  void commit();

 private:
  Connection& db_;
  TransactionStatements& statements_;
  bool open_ = true;
};

}  // namespace vexmoor::jobqueue::sqlite
