#pragma once
// Helpers for the job store tests: sample jobs, a raw SQLite connection for
// looking at (and damaging) the file behind the store's back, and readable
// failure output for JobData.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "jobqueue/job.hpp"
#include "platform/system.hpp"

namespace vexmoor::jobqueue {

// gtest prints this when a JobData comparison fails.
inline void PrintTo(const JobData& job, std::ostream* out) {
  auto opt = [](const auto& v) {
    if (!v) return std::string("null");
    if constexpr (std::is_same_v<std::decay_t<decltype(*v)>, TimePoint>)
      return format_db_time(*v);
    else if constexpr (std::is_same_v<std::decay_t<decltype(*v)>, std::string>)
      return *v;
    else if constexpr (std::is_same_v<std::decay_t<decltype(*v)>, Json>)
      return v->dump();
    else
      return std::to_string(*v);
  };
  *out << "{id=" << job.id << " file_path=" << job.file_path << " file_name=" << job.file_name
       << " file_size=" << job.file_size << " playlist_id=" << job.playlist_id
       << " project_id=" << opt(job.project_id) << " status=" << job.status << " progress=" << job.progress
       << " stage=" << job.stage << " error=" << opt(job.error) << " preset=" << opt(job.preset)
       << " crf=" << opt(job.crf) << " max=" << opt(job.max_width) << "x" << opt(job.max_height)
       << " fps=" << opt(job.fps) << " eta=" << opt(job.eta) << " output_path=" << opt(job.output_path)
       << " output_size=" << opt(job.output_size) << " media_id=" << opt(job.media_id)
       << " created_at=" << opt(job.created_at) << " started_at=" << opt(job.started_at)
       << " completed_at=" << opt(job.completed_at) << " settings=" << opt(job.settings) << "}";
}

}  // namespace vexmoor::jobqueue

namespace vexmoor::testing {

// Names parametrized cases after the `name` member of their parameter.
struct CaseName {
  template <typename Param>
  std::string operator()(const ::testing::TestParamInfo<Param>& param) const {
    return param.param.name;
  }
};

// A job as add_job would insert it, with a fixed creation time.
inline jobqueue::JobData sample_job(const std::string& id) {
  jobqueue::JobData job;
  job.id = id;
  job.file_path = "/videos/" + id + ".mov";
  job.file_name = id + ".mov";
  job.file_size = 1000;
  job.playlist_id = "playlist-1";
  job.created_at = jobqueue::parse_db_time("2024-03-01 10:00:00.000001");
  return job;
}

// A direct connection to a database file, independent of JobStore.
class RawDb {
 public:
  explicit RawDb(const std::filesystem::path& file) {
    if (sqlite3_open_v2(platform::utf8_of(file).c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                        nullptr) != SQLITE_OK) {
      throw std::runtime_error("cannot open " + file.string());
    }
  }
  ~RawDb() { sqlite3_close_v2(db_); }
  RawDb(const RawDb&) = delete;
  RawDb& operator=(const RawDb&) = delete;

  void exec(const std::string& sql) {
    char* message = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
      std::string text = message ? message : "?";
      sqlite3_free(message);
      throw std::runtime_error(sql + ": " + text);
    }
  }

  // Every row as text; NULL reads as "<null>".
  std::vector<std::vector<std::string>> query(const std::string& sql) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
      throw std::runtime_error(sql + ": " + sqlite3_errmsg(db_));
    }
    std::vector<std::vector<std::string>> rows;
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      auto& row = rows.emplace_back();
      for (int c = 0; c < sqlite3_column_count(stmt); ++c) {
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, c));
        row.push_back(text ? text : "<null>");
      }
    }
    sqlite3_finalize(stmt);
    return rows;
  }

  // The first column of every row.
  std::vector<std::string> column(const std::string& sql) {
    std::vector<std::string> values;
    for (auto& row : query(sql)) values.push_back(row.at(0));
    return values;
  }

 private:
  sqlite3* db_ = nullptr;
};

}  // namespace vexmoor::testing
