#pragma once
// The service's own endpoints: GET / (alive) and GET /logs (recent log lines).
#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "host/http.hpp"

namespace vexmoor::host {

inline constexpr long long DEFAULT_LOG_LINES = 200;

struct LogTail {
  bool exists = false;
  std::vector<std::string> lines;  // the last lines, oldest first, trimmed
  std::size_t total_lines = 0;
};

// Reads the log file in one pass, keeping only the last `count` lines (none
// when count <= 0). Bytes that are not UTF-8 (written by an older version,
// or by hand) come back as U+FFFD. Throws std::runtime_error when the file
// cannot be read.
LogTail read_log_tail(const std::filesystem::path& file, long long count);

// Registers GET / and GET /logs.
void add_service_routes(http::Router& router, std::string log_file_path);

}  // namespace vexmoor::host
