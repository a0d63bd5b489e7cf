#include "daemon/src/core/log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <iterator>
#include <memory>
#include <mutex>
#include <ostream>
#include <vector>

#include <fmt/format.h>
#include <spdlog/details/log_msg.h>
#include <spdlog/formatter.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include "common/encoding.h"

namespace tavlod::core::log {
namespace {

// The only threshold: no environment variable or setting changes it.
constexpr Level kMinimumLevel = Level::kInfo;

// spdlog's own level names ("warning", "critical") are not ours.
std::string_view level_text(Level level) {
  switch (level) {
    case Level::kTrace:
      return "TRACE";
    case Level::kDebug:
      return "DEBUG";
    case Level::kInfo:
      return " INFO";
    case Level::kWarn:
      return " WARN";
    case Level::kError:
      return "ERROR";
  }
  return "ERROR";
}

spdlog::level::level_enum to_spdlog(Level level) {
  switch (level) {
    case Level::kTrace:
      return spdlog::level::trace;
    case Level::kDebug:
      return spdlog::level::debug;
    case Level::kInfo:
      return spdlog::level::info;
    case Level::kWarn:
      return spdlog::level::warn;
    case Level::kError:
      return spdlog::level::err;
  }
  return spdlog::level::err;
}

Level from_spdlog(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace:
      return Level::kTrace;
    case spdlog::level::debug:
      return Level::kDebug;
    case spdlog::level::info:
      return Level::kInfo;
    case spdlog::level::warn:
      return Level::kWarn;
    default:
      return Level::kError;
  }
}

template <class Buffer>
void append_line(Buffer& out, std::chrono::system_clock::time_point time, Level level,
                 std::string_view payload) {
  using namespace std::chrono;
  auto seconds = floor<std::chrono::seconds>(time);
  auto micros = duration_cast<microseconds>(time - seconds).count();
  std::time_t t = system_clock::to_time_t(seconds);
  std::tm utc{};
  ::gmtime_r(&t, &utc);
  fmt::format_to(std::back_inserter(out), "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z {} {}\n",
                 utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min,
                 utc.tm_sec, micros, level_text(level), payload);
}

// The message with its fields, as it goes after the level.
std::string payload_of(std::string_view message, std::initializer_list<Field> fields) {
  std::string payload(message);
  for (const Field& field : fields) {
    payload += ' ';
    payload += field.name;
    payload += '=';
    payload += field.value;
  }
  return payload;
}

class LineFormatter final : public spdlog::formatter {
 public:
  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
    append_line(dest, msg.time, from_spdlog(msg.level),
                std::string_view(msg.payload.data(), msg.payload.size()));
  }
  std::unique_ptr<spdlog::formatter> clone() const override {
    return std::make_unique<LineFormatter>();
  }
};

// The installed sink.
std::atomic<spdlog::sinks::sink*> g_sink{nullptr};

// Every sink ever installed, kept until the process ends: any thread may still be writing through
// one it loaded from `g_sink` before it was replaced, and the daemon has no shutdown path. The list
// itself is never destroyed, so that logging keeps working during static destruction; it stays
// reachable from here, so leak checkers do not count what it holds.
void keep_forever(spdlog::sink_ptr sink) {
  static std::mutex mutex;
  static auto* kept = new std::vector<spdlog::sink_ptr>;
  std::lock_guard lock(mutex);
  kept->push_back(std::move(sink));
}

void use_sink(spdlog::sink_ptr sink) {
  sink->set_formatter(std::make_unique<LineFormatter>());
  sink->set_level(to_spdlog(kMinimumLevel));
  // Code that logs through spdlog directly gets the same lines.
  auto logger = std::make_shared<spdlog::logger>("tavlod", sink);
  logger->set_level(to_spdlog(kMinimumLevel));
  spdlog::set_default_logger(logger);
  keep_forever(sink);
  g_sink.store(sink.get());
}

}  // namespace

void install() {
  use_sink(std::make_shared<spdlog::sinks::stdout_sink_mt>());
}

void install_for_testing(std::ostream* out) {
  if (!out) {
    g_sink.store(nullptr);
    spdlog::set_default_logger(std::make_shared<spdlog::logger>("tavlod"));  // no sinks
    return;
  }
  use_sink(std::make_shared<spdlog::sinks::ostream_sink_mt>(*out, true));
}

bool enabled(Level level) {
  return level >= kMinimumLevel && g_sink.load() != nullptr;
}

void write(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields) {
  if (level < kMinimumLevel) return;
  spdlog::sinks::sink* sink = g_sink.load();
  if (!sink) return;
  std::string payload = payload_of(message, fields);
  spdlog::details::log_msg msg(
      spdlog::source_loc{}, spdlog::string_view_t(target.data(), target.size()), to_spdlog(level),
      spdlog::string_view_t(payload.data(), payload.size()));
  sink->log(msg);
}

std::string format_line(std::chrono::system_clock::time_point time, Level level,
                        std::string_view message, std::initializer_list<Field> fields) {
  std::string line;
  append_line(line, time, level, payload_of(message, fields));
  return line;
}

void start_up_failure(std::string_view target, std::string_view message) {
  write(Level::kError, target, message);
  std::fflush(stdout);
  struct stat out {};
  struct stat err {};
  bool same_file = ::fstat(STDOUT_FILENO, &out) == 0 && ::fstat(STDERR_FILENO, &err) == 0 &&
                   out.st_dev == err.st_dev && out.st_ino == err.st_ino;
  if (same_file && enabled(Level::kError)) return;
  std::fprintf(stderr, "tavlod: %.*s\n", int(message.size()), message.data());
  std::fflush(stderr);
}

std::string escape(std::string_view text) {
  return tavlo::escape_for_log(text);
}

}  // namespace tavlod::core::log
