/*
 * Gives each unit a named logger and sends the records of all of them through one shared dist sink
 * to whatever sinks are attached. Loggers may be fetched before setup(), which attaches standard
 * error and the log file later without touching the loggers' sinks. A failure's description
 * travels inside the record's source location: failure() puts it there, and the formatter gets it
 * back through failure_of() and writes it on a second line.
 */
#include "agent/support/log.h"

#include <cxxabi.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include <cstdlib>
#include <ctime>
#include <map>
#include <mutex>

#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include "agent/support/paths.h"
#include "agent/support/text.h"
#include "agent/support/unique_fd.h"

namespace pemberlux::support {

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

// Marks a record written by failure(): its source's function name is the
// failure's description. Compared by address.
constexpr const char* kFailureTag = "pemberlux-failure";

void append_escaped(std::string_view text, spdlog::memory_buf_t& dest) {
  static constexpr char hex[] = "0123456789abcdef";
  size_t i = 0;
  while (i < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    const size_t n = support::utf8_sequence_at(text, i);
    // A valid multi-byte character is copied whole, so text in other scripts stays readable; only
    // the C1 controls among them are escaped.
    if (n > 1) {
      const unsigned char next = static_cast<unsigned char>(text[i + 1]);
      if (c == 0xC2 && next < 0xA0) {  // C1 controls, U+0080..U+009F
        const char esc[] = {'\\', 'u', '0', '0', hex[next >> 4], hex[next & 0xf]};
        dest.append(esc, esc + sizeof esc);
      } else {
        dest.append(text.data() + i, text.data() + i + n);
      }
      i += n;
      continue;
    }
    if (n == 1 && c >= 0x20 && c != 0x7f) {
      dest.push_back(static_cast<char>(c));
    } else if (c == '\n') {
      dest.append(std::string_view("\\n"));
    } else if (c == '\r') {
      dest.append(std::string_view("\\r"));
    } else if (c == '\t') {
      dest.append(std::string_view("\\t"));
    } else {  // another control character, or a byte that is not UTF-8
      // Two hex digits, high half first: the escape character 0x1b becomes \x1b.
      const char esc[] = {'\\', 'x', hex[c >> 4], hex[c & 0xf]};
      dest.append(esc, esc + sizeof esc);
    }
    ++i;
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
    // Eight is the length of "CRITICAL", the longest name, so the unit column lines up.
    for (size_t i = level.size(); i < 8; ++i) dest.push_back(' ');
    dest.append(std::string_view("  "));
    dest.append(msg.logger_name.begin(), msg.logger_name.end());
    dest.append(std::string_view("  "));
    append_escaped(std::string_view(msg.payload.data(), msg.payload.size()), dest);
    // Apart from the line end, this is the one raw newline a record can contain, since the message
    // and the description are both escaped.
    if (auto description = failure_of(msg)) {
      dest.push_back('\n');
      append_escaped(*description, dest);
    }
    dest.push_back('\n');
  }
  std::unique_ptr<spdlog::formatter> clone() const override {
    // The formatter holds no state, so a new one serves as a copy.
    return std::make_unique<LineFormatter>();
  }
};

// `lock` guards the logger map and the level. The dist sink has a mutex of its own, so sinks are
// added and removed without taking `lock`.
struct Registry {
  std::mutex lock;
  // One dist sink for all loggers: it serialises records, so lines never mix.
  std::shared_ptr<spdlog::sinks::dist_sink_mt> sinks =
      std::make_shared<spdlog::sinks::dist_sink_mt>();
  // The transparent comparison lets get() search with a string_view without building a string.
  std::map<std::string, Logger, std::less<>> loggers;
  // Kept so that loggers created after set_level() start at the current threshold.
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
  // Flushes after every record written, so lines do not wait in a buffer that a crash would lose.
  logger->flush_on(spdlog::level::trace);
  r.loggers.emplace(std::string(unit), logger);
  return logger;
}

std::unique_ptr<spdlog::formatter> make_formatter() {
  return std::make_unique<LineFormatter>();
}

void add_sink(spdlog::sink_ptr sink) {
  // Replaces any layout the sink came with, and does so before the sink can receive a record.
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
  // Each logger holds its own threshold, so existing ones must be changed one by one.
  for (auto& [name, logger] : r.loggers) logger->set_level(level);
}

void setup(const std::filesystem::path& log_file, bool to_stderr) {
  // Must come before the open below, which creates a file but not its folder.
  support::ensure_private_dir(log_file.parent_path());
  Registry& r = registry();
  // Takes out what an earlier call added, so a repeated set-up does not write each line twice;
  // sinks added through add_sink() directly stay.
  for (const auto& sink : r.standard) r.sinks->remove_sink(sink);
  r.standard.clear();
  // Single-threaded sinks: the dist sink holds the lock.
  if (to_stderr) r.standard.push_back(std::make_shared<spdlog::sinks::stderr_sink_st>());
  // Created (or narrowed) to 0600 before the sink appends to it: whatever
  // the umask, the log is the user's alone.
  {
    // The mode passed to open() applies only to a new file, so fchmod() also narrows an existing
    // one. O_NOFOLLOW makes the open fail when the log's name is a symbolic link.
    const support::UniqueFd fd(
        ::open(log_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd || ::fchmod(fd.get(), 0600) != 0) {
      throw std::system_error(errno, std::generic_category(), "cannot open " + log_file.string());
    }
  }
  // False means append: the lines of earlier runs are kept.
  r.standard.push_back(
      std::make_shared<spdlog::sinks::basic_file_sink_st>(log_file.string(), false));
  for (const auto& sink : r.standard) add_sink(sink);
  set_level_from_environment();
}

void set_level_from_environment() {
  const char* wanted = std::getenv("PEMBERLUX_LOG_LEVEL");
  std::string_view name = wanted ? wanted : "";
  // Only these two spellings select DEBUG; an unset variable or another value, such as "Debug",
  // gives INFO.
  set_level(name == "debug" || name == "DEBUG" ? spdlog::level::debug : spdlog::level::info);
}

std::string describe(const std::exception& e) {
  int status = 0;
  // typeid on a reference to a polymorphic class gives the object's real type, so a
  // std::runtime_error passed as std::exception is still named as such.
  const char* mangled = typeid(e).name();
  char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  std::string type = status == 0 && demangled ? demangled : mangled;
  // The demangler allocates its result with malloc; after a failure the pointer is null, which
  // free() accepts.
  std::free(demangled);
  return type + ": " + e.what();
}

std::string describe(const std::exception_ptr& e) {
  // Rethrowing is how the object behind the pointer is reached. A null pointer throws nothing and
  // falls through to the last return.
  try {
    if (e) std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return describe(ex);
  } catch (...) {
    return "unknown failure";
  }
  return "no failure";
}

std::optional<std::string_view> failure_of(const spdlog::details::log_msg& msg) {
  if (msg.source.filename != kFailureTag || msg.source.funcname == nullptr) return std::nullopt;
  // The view points into the caller's description string, so it must not be kept after the log
  // call that delivers the record.
  return std::string_view(msg.source.funcname);
}

void failure(const Logger& logger, spdlog::level::level_enum level, std::string_view message,
             const std::exception_ptr& e) {
  // Needs a local of its own: the source location stores just the pointer, and the string has to
  // live until log() has run the sinks.
  const std::string description = describe(e);
  logger->log(spdlog::source_loc{kFailureTag, 1, description.c_str()}, level,
              spdlog::string_view_t(message.data(), message.size()));
}

void failure(const Logger& logger, spdlog::level::level_enum level, std::string_view message,
             const std::exception& e) {
  const std::string description = describe(e);
  // This overload takes the message as finished text, so braces in it are not read as format
  // fields.
  logger->log(spdlog::source_loc{kFailureTag, 1, description.c_str()}, level,
              spdlog::string_view_t(message.data(), message.size()));
}

}  // namespace pemberlux::support
