#include "common/log.hpp"

#include <mutex>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_sinks.h>

namespace vexmoor::logging {
namespace {

// Level names as the log readers expect them (WARNING, not "warn").
class LevelName final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    std::string_view name = "DEBUG";
    switch (msg.level) {
      case spdlog::level::trace: name = "DEBUG"; break;
      case spdlog::level::debug: name = "DEBUG"; break;
      case spdlog::level::info: name = "INFO"; break;
      case spdlog::level::warn: name = "WARNING"; break;
      case spdlog::level::err: name = "ERROR"; break;
      case spdlog::level::critical: name = "CRITICAL"; break;
      default: break;
    }
    dest.append(name.data(), name.data() + name.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelName>(); }
};

std::unique_ptr<spdlog::formatter> make_formatter() {
  auto formatter = std::make_unique<spdlog::pattern_formatter>();
  formatter->add_flag<LevelName>('*').set_pattern(RECORD_PATTERN);
  return formatter;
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
  logger.sinks() = shared_sinks();
  logger.set_level(spdlog::level::debug);
  logger.flush_on(spdlog::level::debug);
}

}  // namespace

std::shared_ptr<spdlog::logger> get(const std::string& name) {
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
  shared_sinks() = std::move(sinks);
  spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& logger) { configure(*logger); });
}

}  // namespace vexmoor::logging
