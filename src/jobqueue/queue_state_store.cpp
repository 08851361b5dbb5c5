/*
 * Stores a pause flag and the rank of each queued job in two SQLite tables. Every public method
 * opens its own transaction on the one shared connection, runs its statement and commits; an
 * exception on the way leaves the transaction open, and its destructor rolls it back. The rank
 * upsert is prepared once and shared between calls, so it has to be left reset, while the other
 * statements are prepared per call.
 */
#include "jobqueue/queue_state_store.hpp"

#include "jobqueue/sqlite_db.hpp"

namespace vexmoor::jobqueue {
namespace {

using sqlite::Transaction;

constexpr const char* CREATE_TABLES[] = {
    R"(CREATE TABLE IF NOT EXISTS queue_state (
  name VARCHAR(50) NOT NULL PRIMARY KEY,
  value INTEGER
))",
    R"(CREATE TABLE IF NOT EXISTS queue_order (
  job_id VARCHAR(50) NOT NULL PRIMARY KEY,
  rank INTEGER NOT NULL
))",
};

constexpr const char* PAUSED = "paused";

constexpr const char* WRITE_RANK =
    "INSERT INTO queue_order (job_id, rank) VALUES (?, ?) ON CONFLICT (job_id) DO UPDATE SET rank = "
    "excluded.rank";

// Creates the tables when absent. Returns `db` so that it can run inside a
// member initializer list, before the statements on those tables.
sqlite::Connection& with_queue_tables(sqlite::Connection& db, sqlite::TransactionStatements& transactions) {
  Transaction transaction(db, transactions, Transaction::Mode::Write);
  for (const char* sql : CREATE_TABLES) sqlite::Statement(db, sql).run();
  transaction.commit();
  return db;
}

}  // namespace

struct QueueStateStore::Impl {
  // The members are built in declaration order, and that order matters: SQLite compiles a
  // statement against the schema, so queue_order has to exist before WRITE_RANK is prepared.
  // with_queue_tables sees to that while the argument for write_rank is being evaluated.
  explicit Impl(const std::filesystem::path& file)
      : db(file), transactions(db), write_rank(with_queue_tables(db, transactions), WRITE_RANK) {}

  sqlite::Connection db;
  sqlite::TransactionStatements transactions;
  // Prepared once: every new job writes its rank.
  sqlite::Statement write_rank;
};

QueueStateStore::QueueStateStore(const std::filesystem::path& db_path)
    : impl_(std::make_unique<Impl>(db_path)) {}
QueueStateStore::~QueueStateStore() = default;

bool QueueStateStore::paused() {
  Transaction transaction(impl_->db, impl_->transactions, Transaction::Mode::Read);
  sqlite::Statement read(impl_->db, "SELECT value FROM queue_state WHERE name = ?");
  read.bind(1, std::string(PAUSED));
  // A missing row, a NULL and a 0 all read as not paused, so a new database starts unpaused.
  const bool paused = read.step() && !read.is_null(0) && read.int64(0) != 0;
  // The SELECT may still stand on its row here. Resetting it before the COMMIT lets the read
  // transaction really end.
  read.reset();
  transaction.commit();
  return paused;
}

void QueueStateStore::set_paused(bool paused) {
  Transaction transaction(impl_->db, impl_->transactions, Transaction::Mode::Write);
  sqlite::Statement write(impl_->db,
                          "INSERT INTO queue_state (name, value) VALUES (?, ?) "
                          "ON CONFLICT (name) DO UPDATE SET value = excluded.value");
  write.bind(1, std::string(PAUSED));
  write.bind(2, std::int64_t{paused ? 1 : 0});
  write.run();
  transaction.commit();
}

std::unordered_map<std::string, std::int64_t> QueueStateStore::ranks() {
  Transaction transaction(impl_->db, impl_->transactions, Transaction::Mode::Read);
  sqlite::Statement read(impl_->db, "SELECT job_id, rank FROM queue_order");
  std::unordered_map<std::string, std::int64_t> ranks;
  while (read.step()) ranks[read.text(0)] = read.int64(1);
  read.reset();
  transaction.commit();
  return ranks;
}

void QueueStateStore::set_ranks(const std::vector<std::pair<std::string, std::int64_t>>& ranks) {
  Transaction transaction(impl_->db, impl_->transactions, Transaction::Mode::Write);
  // Declared after the transaction and so destroyed before it: when a write throws, the statement
  // is reset first and the rollback follows. If an id occurs twice in the list, its later rank
  // wins.
  sqlite::ResetOnExit reset(impl_->write_rank);
  for (const auto& [id, rank] : ranks) {
    impl_->write_rank.bind(1, id);
    impl_->write_rank.bind(2, rank);
    impl_->write_rank.run();
    impl_->write_rank.reset();
  }
  transaction.commit();
}

void QueueStateStore::forget_ranks(const std::vector<std::string>& ids) {
  Transaction transaction(impl_->db, impl_->transactions, Transaction::Mode::Write);
  sqlite::Statement forget(impl_->db, "DELETE FROM queue_order WHERE job_id = ?");
  // An id without a stored rank deletes nothing and is no error.
  for (const auto& id : ids) {
    forget.bind(1, id);
    forget.run();
    forget.reset();
  }
  transaction.commit();
}

}  // namespace vexmoor::jobqueue
