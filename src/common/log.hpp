#pragma once
// Loggers named after the dotted module name ("api.routes"). Every logger
// shares the sinks that the host installs at start-up, so records reach the
// log file and standard output. Use the LOG_* macros: they carry the source
// line of the call into the record.
#include <memory>
#include <string>

#include <spdlog/spdlog.h>

namespace vexmoor::logging {

// The logger for a dotted module name, created on first use with the shared
// sinks. Safe to call before the host has set up logging (records then go
// to standard error only).
std::shared_ptr<spdlog::logger> get(const std::string& name);

}  // namespace vexmoor::logging

#define LOG_DEBUG(logger, ...) SPDLOG_LOGGER_DEBUG(logger, __VA_ARGS__)
#define LOG_INFO(logger, ...) SPDLOG_LOGGER_INFO(logger, __VA_ARGS__)
#define LOG_WARNING(logger, ...) SPDLOG_LOGGER_WARN(logger, __VA_ARGS__)
#define LOG_ERROR(logger, ...) SPDLOG_LOGGER_ERROR(logger, __VA_ARGS__)

#include <vector>

namespace vexmoor::logging {

// The record layout: "[2024-05-01T14:03:22] [INFO] [api.routes:42] text".
inline constexpr const char* RECORD_PATTERN = "[%Y-%m-%dT%H:%M:%S] [%*] [%n:%#] %v";

// Makes `sinks` the outputs of every logger, existing and future, with the
// record layout above and every level from DEBUG up.
void install_sinks(std::vector<spdlog::sink_ptr> sinks);

}  // namespace vexmoor::logging
