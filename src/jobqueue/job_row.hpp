#pragma once
// Conversion between JobData and rows of table `jobs`.
#include <string>
#include <vector>

#include "jobqueue/job.hpp"
#include "jobqueue/sqlite_db.hpp"

namespace vexmoor::jobqueue {

// The column list a SELECT must name, in this order, for job_from_row.
// Columns are always named: an upgraded table keeps project_id last.
const std::string& job_select_columns();

// The current row of a statement that selected job_select_columns(). Throws
// StoreError naming the job and column when a value does not convert.
JobData job_from_row(const sqlite::Statement& row);

// A column and the value to store in it.
struct ColumnValue {
  const char* column;
  sqlite::Value value;
};

// The INSERT of a new row; its parameters are insert_values(job), in order.
extern const char* const JOB_INSERT_SQL;

// The values of a new row: the job's identity, target and encoding settings,
// the insert defaults of status, progress and stage, created_at (now when
// absent) and settings as JSON text. Columns not listed stay null. Throws
// StoreError when the settings cannot be written as JSON.
std::vector<sqlite::Value> insert_values(const JobData& job);

// The present changes of `update` that are columns (duration is not).
std::vector<ColumnValue> update_values(const JobUpdate& update);

}  // namespace vexmoor::jobqueue
