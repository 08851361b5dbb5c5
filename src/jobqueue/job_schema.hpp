#pragma once
// The layout of table `jobs` and the upgrades of older job databases.
#include "jobqueue/sqlite_db.hpp"

namespace vexmoor::jobqueue {

// Adds the columns an older `jobs` table lacks (announcing each on standard
// output), then creates the table when there is none. Runs as one write
// transaction, so two processes opening an old file cannot both upgrade it.
void prepare_jobs_table(sqlite::Connection& db, sqlite::TransactionStatements& transactions);

}  // namespace vexmoor::jobqueue
