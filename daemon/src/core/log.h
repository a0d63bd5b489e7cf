#pragma once

#include <chrono>
#include <initializer_list>
#include <iosfwd>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/core.h>

// The daemon's log: one line per event on standard output (launchd sends it to tavlod.log):
//
//   2026-03-04T05:06:07.123456Z  INFO message name=value
//
// UTC time with microseconds, the level right-aligned in five characters, the message, then each
// field as " name=value". Only INFO and above are written. Every event carries a target,
// `tavlod::<folder>` of the code that writes it (`tavlod::server`, `tavlod::security`); the target
// is not written.
//
// Until `install()` runs, every event is discarded: the one-shot sub-commands (`access-code`,
// `probe`, ...) own their standard output and must not have log lines mixed into it.
namespace tavlod::core::log {

enum class Level { kTrace, kDebug, kInfo, kWarn, kError };

struct Field {
  std::string_view name;
  std::string value;
};

// Installs the process-wide log writer on standard output. Called once by the server start-up.
void install();
// Routes lines to `out` instead (nullptr: discard again), for tests of the log and its callers.
// `out` must outlive every later event.
void install_for_testing(std::ostream* out);

// Whether an event at `level` would be written right now: lets callers skip formatting.
bool enabled(Level level);

// Writes one event. Text that came from a phone must go through `escape` first.
void write(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields = {});

// The exact line (with its line feed) written for an event at `time`.
std::string format_line(std::chrono::system_clock::time_point time, Level level,
                        std::string_view message, std::initializer_list<Field> fields = {});

// A failure that ends the start-up: an ERROR event, and "tavlod: " with `message` and a line feed
// on standard error for whoever started the daemon by hand; but where standard error goes to the
// same file as standard output (the service manager's log file), only the event, so that the file
// holds one line with its time and level.
void start_up_failure(std::string_view target, std::string_view message);

// `text` made safe for one log line (`tavlo::escape_for_log`, which the app's log uses too).
std::string escape(std::string_view text);

// fmt-style shorthands: `log::info("tavlod::security", "keychain write {} failed: {}", a, e)`.
template <class... Args>
void event(Level level, std::string_view target, fmt::format_string<Args...> format,
           Args&&... args) {
  if (!enabled(level)) return;
  write(level, target, fmt::format(format, std::forward<Args>(args)...));
}
template <class... Args>
void debug(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  event(Level::kDebug, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void info(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  event(Level::kInfo, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void warn(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  event(Level::kWarn, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void error(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  event(Level::kError, target, format, std::forward<Args>(args)...);
}

}  // namespace tavlod::core::log
