#include "agent/support/log.h"

#include <cxxabi.h>

#include <cstdlib>
#include <ctime>
#include <map>
#include <mutex>

#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include "agent/support/paths.h"

namespace pemberlux::log {

namespace {

std::string_view level_name(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace:
    case spdlog::level::debug:
      return "DEBUG";
    case spdlog::level::info:
      return "INFO";
    case spdlog::level::warn:
      return "WARNING";
    case spdlog::level::err:
      return "ERROR";
    case spdlog::level::critical:
      return "CRITICAL";
    default:
      return "NOTSET";
  }
}

class LineFormatter final : public spdlog::formatter {
 public:
  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
    std::time_t secs = std::chrono::system_clock::to_time_t(msg.time);
    std::tm local{};
    ::localtime_r(&secs, &local);
    char stamp[32];
    size_t n = std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
    dest.append(stamp, stamp + n);
    dest.append(std::string_view("  "));
    std::string_view level = level_name(msg.level);
    dest.append(level);
    for (size_t i = level.size(); i < 8; ++i) dest.push_back(' ');
    dest.append(std::string_view("  "));
    dest.append(msg.logger_name.begin(), msg.logger_name.end());
    dest.append(std::string_view("  "));
    dest.append(msg.payload.begin(), msg.payload.end());
    dest.push_back('\n');
  }
  std::unique_ptr<spdlog::formatter> clone() const override {
    return std::make_unique<LineFormatter>();
  }
};

struct Registry {
  std::mutex lock;
  // One dist sink for all loggers: it serialises records, so lines never mix.
  std::shared_ptr<spdlog::sinks::dist_sink_mt> sinks =
      std::make_shared<spdlog::sinks::dist_sink_mt>();
  std::map<std::string, Logger, std::less<>> loggers;
  spdlog::level::level_enum level = spdlog::level::info;
  std::vector<spdlog::sink_ptr> standard;  // the sinks setup() added
};

Registry& registry() {
  static Registry* r = new Registry();  // never destroyed: threads may log during exit
  return *r;
}

}  // namespace

Logger get(std::string_view unit) {
  Registry& r = registry();
  std::lock_guard guard(r.lock);
  if (auto it = r.loggers.find(unit); it != r.loggers.end()) return it->second;
  auto logger = std::make_shared<spdlog::logger>(std::string(unit), r.sinks);
  logger->set_level(r.level);
  logger->flush_on(spdlog::level::trace);
  r.loggers.emplace(std::string(unit), logger);
  return logger;
}

std::unique_ptr<spdlog::formatter> make_formatter() {
  return std::make_unique<LineFormatter>();
}

void add_sink(spdlog::sink_ptr sink) {
  sink->set_formatter(make_formatter());
  registry().sinks->add_sink(std::move(sink));
}

void remove_sink(const spdlog::sink_ptr& sink) {
  registry().sinks->remove_sink(sink);
}

void set_level(spdlog::level::level_enum level) {
  Registry& r = registry();
  std::lock_guard guard(r.lock);
  r.level = level;
  for (auto& [name, logger] : r.loggers) logger->set_level(level);
}

void setup(bool to_stderr) {
  support::ensure_data_dir();
  Registry& r = registry();
  for (const auto& sink : r.standard) r.sinks->remove_sink(sink);
  r.standard.clear();
  // Single-threaded sinks: the dist sink holds the lock.
  if (to_stderr) r.standard.push_back(std::make_shared<spdlog::sinks::stderr_sink_st>());
  r.standard.push_back(
      std::make_shared<spdlog::sinks::basic_file_sink_st>(support::log_path().string(), false));
  for (const auto& sink : r.standard) add_sink(sink);

  const char* wanted = std::getenv("PEMBERLUX_LOG_LEVEL");
  std::string_view name = wanted ? wanted : "";
  set_level(name == "debug" || name == "DEBUG" ? spdlog::level::debug : spdlog::level::info);
}

std::string describe(const std::exception& e) {
  int status = 0;
  const char* mangled = typeid(e).name();
  char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  std::string type = status == 0 && demangled ? demangled : mangled;
  std::free(demangled);
  return type + ": " + e.what();
}

std::string describe(const std::exception_ptr& e) {
  try {
    if (e) std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return describe(ex);
  } catch (...) {
    return "unknown failure";
  }
  return "no failure";
}

}  // namespace pemberlux::log
