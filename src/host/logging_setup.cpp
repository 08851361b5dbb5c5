/*
 * Chooses and creates the log folder, then connects the process's loggers to a file and standard
 * output. The order in setup_logging matters: the file needs its folder, and the banner must
 * follow the sinks to reach them. A folder that cannot be created or a file that cannot be opened
 * is reported with its path before any sink is installed.
 */
#include "host/logging_setup.hpp"

#include <cerrno>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <system_error>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include "common/log.hpp"
#include "platform/system.hpp"

namespace vexmoor::host {
namespace {

// Appends to the log file. Opened from the path itself rather than from
// text, so a folder name outside the system's code page (a Windows user
// called Zoë) still reaches the file system intact.
class LogFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  // Append mode keeps the records of earlier runs, and binary mode writes line endings just as the
  // formatter made them.
  explicit LogFileSink(const std::filesystem::path& file) : out_(file, std::ios::binary | std::ios::app) {
    if (!out_) {
      // Read straight after the failed open, before another call can change it. It may be 0, hence
      // the fixed text as a fallback.
      const int error = errno;
      throw std::runtime_error(error != 0 ? std::generic_category().message(error)
                                          : "cannot be opened for writing");
    }
  }

 protected:
  // base_sink calls this and flush_ with its mutex held, so the formatter and the stream need no
  // lock of their own.
  void sink_it_(const spdlog::details::log_msg& message) override {
    spdlog::memory_buf_t formatted;
    formatter_->format(message, formatted);
    out_.write(formatted.data(), static_cast<std::streamsize>(formatted.size()));
  }
  void flush_() override { out_.flush(); }

 private:
  std::ofstream out_;
};

}  // namespace

std::filesystem::path log_dir_for(const std::string& os) {
  if (os == "Darwin") return platform::home_dir() / "Library" / "Application Support" / "vexmoor" / "logs";
  if (os == "Windows") {
    auto appdata = platform::env("APPDATA");
    std::filesystem::path base =
        appdata ? platform::path_from_utf8(*appdata) : std::filesystem::current_path();
    return base / "vexmoor" / "logs";
  }
  return platform::home_dir() / ".config" / "vexmoor" / "logs";
}

std::string runtime_version() {
#if defined(__GLIBCXX__)
  return fmt::format("g++ {} (libstdc++ {})", __VERSION__, __GLIBCXX__);
#else
  return fmt::format("{}", __VERSION__);
#endif
}

std::string setup_logging() {
  // Made absolute so that the returned file path keeps its meaning if the working directory
  // changes later.
  const auto dir = std::filesystem::absolute(log_dir_for(platform::os_name()));
  std::error_code ec;
  // A folder that already exists is not an error here, so later starts pass through unchanged.
  std::filesystem::create_directories(dir, ec);
  if (ec)
    throw std::runtime_error(fmt::format("Cannot create log directory {}: {}", dir.string(), ec.message()));
  const auto file = dir / LOG_FILE_NAME;

  std::shared_ptr<spdlog::sinks::sink> file_sink;
  try {
    file_sink = std::make_shared<LogFileSink>(file);
  } catch (const std::exception& e) {
    throw std::runtime_error(fmt::format("Cannot open log file {}: {}", file.string(), e.what()));
  }
  logging::install_sinks({file_sink, std::make_shared<spdlog::sinks::stdout_sink_mt>()});

  const auto log = logging::get("main");
  const std::string rule(60, '=');
  LOG_INFO(log, "{}", rule);
  LOG_INFO(log, "Vexmoor Serrin Server Starting");
  LOG_INFO(log, "{}", rule);
  LOG_INFO(log, "Platform: {}", platform::platform_id());
  LOG_INFO(log, "Serrin version: {}", runtime_version());
  LOG_INFO(log, "Log file: {}", file.string());
  LOG_INFO(log, "Log directory: {}", dir.string());
  LOG_INFO(log, "Working directory: {}", std::filesystem::current_path().string());
  return file.string();
}

}  // namespace vexmoor::host
