/*
 * Hands out named spdlog loggers that share one list of sinks, and lets the host replace that list
 * for all registered loggers. Until then the list holds a single standard error sink. Each sink
 * gets its own formatter, which lays out the record with the level names below and then repairs
 * invalid UTF-8. One mutex guards both the list and the creation of loggers.
 */
#include "common/log.hpp"

#include <mutex>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_sinks.h>

#include "common/utf8.hpp"

namespace vexmoor::logging {
namespace {

// Level names as the log readers expect them (WARNING, not "warn").
class LevelName final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    std::string_view name = "DEBUG";
    switch (msg.level) {
      case spdlog::level::trace:
        name = "DEBUG";
        break;
      case spdlog::level::debug:
        name = "DEBUG";
        break;
      case spdlog::level::info:
        name = "INFO";
        break;
      case spdlog::level::warn:
        name = "WARNING";
        break;
      case spdlog::level::err:
        name = "ERROR";
        break;
      case spdlog::level::critical:
        name = "CRITICAL";
        break;
      // Other level values keep the initial "DEBUG".
      default:
        break;
    }
    dest.append(name.data(), name.data() + name.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelName>(); }
};

// Records carry outside text (request targets, file names, peers' answers)
// that need not be UTF-8. The log must stay UTF-8 so that it can be read back
// over GET /logs: invalid bytes are written as U+FFFD.
class Utf8RecordFormatter final : public spdlog::formatter {
 public:
  // The flag must be added before the pattern is set, since setting the pattern compiles it with
  // the flags known by then.
  Utf8RecordFormatter() { pattern_.add_flag<LevelName>('*').set_pattern(RECORD_PATTERN); }
  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
    // The buffer may already hold text, so only the part appended from here on is checked and, if
    // invalid, cut off and rewritten.
    const std::size_t start = dest.size();
    pattern_.format(msg, dest);
    const std::string_view record(dest.data() + start, dest.size() - start);
    if (is_valid_utf8(record)) return;
    const std::string text = to_valid_utf8(record);
    dest.resize(start);
    dest.append(text.data(), text.data() + text.size());
  }
  std::unique_ptr<spdlog::formatter> clone() const override {
    return std::make_unique<Utf8RecordFormatter>();
  }

 private:
  spdlog::pattern_formatter pattern_;
};

std::unique_ptr<spdlog::formatter> make_formatter() {
  return std::make_unique<Utf8RecordFormatter>();
}

std::mutex registry_mutex;
std::vector<spdlog::sink_ptr>& shared_sinks() {
  static std::vector<spdlog::sink_ptr> sinks = [] {
    auto sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    sink->set_formatter(make_formatter());
    return std::vector<spdlog::sink_ptr>{sink};
  }();
  return sinks;
}

void configure(spdlog::logger& logger) {
  // The logger gets its own copy of the list, so a later change to the shared one reaches it only
  // through another configure call. Both callers hold registry_mutex.
  logger.sinks() = shared_sinks();
  logger.set_level(spdlog::level::debug);
  logger.flush_on(spdlog::level::debug);
}

}  // namespace

std::shared_ptr<spdlog::logger> get(const std::string& name) {
  // Held across lookup and registration: otherwise two threads could both miss the same name, and
  // registering it a second time throws.
  std::lock_guard lock(registry_mutex);
  if (auto existing = spdlog::get(name)) return existing;
  auto logger = std::make_shared<spdlog::logger>(name);
  configure(*logger);
  spdlog::register_logger(logger);
  return logger;
}

void install_sinks(std::vector<spdlog::sink_ptr> sinks) {
  std::lock_guard lock(registry_mutex);
  for (auto& sink : sinks) {
    sink->set_formatter(make_formatter());
    sink->set_level(spdlog::level::debug);
  }
  // The list is replaced first, because configure copies from it into each registered logger;
  // loggers created later pick it up in get.
  shared_sinks() = std::move(sinks);
  spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& logger) { configure(*logger); });
}

}  // namespace vexmoor::logging
