#include "jobqueue/job_schema.hpp"

#include <iostream>
#include <set>
#include <string>

namespace vexmoor::jobqueue {

namespace {

// No SQL defaults: the program fills every column it inserts (job_row.cpp).
// `settings` came later than the rest and stays last.
constexpr const char* CREATE_JOBS_TABLE = R"(CREATE TABLE IF NOT EXISTS jobs (
  id VARCHAR(50) NOT NULL PRIMARY KEY,
  file_path VARCHAR(1000) NOT NULL,
  file_name VARCHAR(500) NOT NULL,
  file_size INTEGER,
  playlist_id VARCHAR(100) NOT NULL,
  project_id VARCHAR(100),
  status VARCHAR(50),
  progress INTEGER,
  stage VARCHAR(50),
  error TEXT,
  preset VARCHAR(50),
  crf INTEGER,
  max_width INTEGER,
  max_height INTEGER,
  fps FLOAT,
  eta VARCHAR(50),
  output_path VARCHAR(1000),
  output_size INTEGER,
  media_id VARCHAR(100),
  created_at DATETIME,
  started_at DATETIME,
  completed_at DATETIME,
  settings TEXT
))";

// A column that older databases may lack, in the order they are added.
struct AddedColumn {
  const char* name;
  const char* alter_sql;
};

constexpr AddedColumn ADDED_COLUMNS[] = {
    {"project_id", "ALTER TABLE jobs ADD COLUMN project_id VARCHAR(100)"},
    {"settings", "ALTER TABLE jobs ADD COLUMN settings TEXT"},
};

bool jobs_table_exists(sqlite::Connection& db) {
  sqlite::Statement query(db, "SELECT 1 FROM sqlite_schema WHERE type = 'table' AND name = 'jobs'");
  return query.step();
}

std::set<std::string> jobs_columns(sqlite::Connection& db) {
  sqlite::Statement query(db, "SELECT name FROM pragma_table_info('jobs')");
  std::set<std::string> names;
  while (query.step()) names.insert(query.text(0));
  return names;
}

}  // namespace

void prepare_jobs_table(sqlite::Connection& db, sqlite::TransactionStatements& transactions) {
  sqlite::Transaction transaction(db, transactions, sqlite::Transaction::Mode::Write);
  // A fresh database gets every column from the creation below, never from here.
  if (jobs_table_exists(db)) {
    const auto columns = jobs_columns(db);
    for (const auto& column : ADDED_COLUMNS) {
      if (columns.count(column.name) != 0) continue;
      // A console notice only; the log file does not record upgrades.
      std::cout << "[Database] Adding missing column: " << column.name << std::endl;
      sqlite::Statement(db, column.alter_sql).run();
    }
  }
  sqlite::Statement(db, CREATE_JOBS_TABLE).run();
  transaction.commit();
}

}  // namespace vexmoor::jobqueue
