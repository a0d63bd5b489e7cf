#pragma once

// The daemon's ways to run outside command-line tools (docker, brew, lsof, pgrep, tmutil) and read
// what they print; every feature that asks a tool goes through them.
//
// Every runner takes the program and its arguments as separate strings (no shell, nothing quoted
// or expanded), captures output whole into memory, decodes it as UTF-8 with each invalid sequence
// replaced by U+FFFD, and gives nothing when the program cannot be started or outlives its limit.
// A child still running at the limit is asked to end (SIGTERM to its process group), killed after
// a short grace and reaped, so a hung tool never lingers. Nothing is logged. The calling task is
// suspended while the child runs; no runtime thread blocks.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace tavlod::core {

// How long a timed-out child is given to end after SIGTERM before it is killed.
inline constexpr std::chrono::seconds kStopGrace{2};
// The fixed limit of `run_dev_command`.
inline constexpr std::chrono::seconds kDevCommandLimit{10};

// A child that finished in time: its exit status (0..255), or -1 when a signal ended it.
struct CommandOutput {
  std::string stdout_text;
  int code = 0;
  std::string stderr_text;
};

// Runs `program` with `args` in `working_folder` (ours when none) for at most `limit`. A non-zero
// exit status is still a result.
boost::asio::awaitable<std::optional<CommandOutput>> run_capture(
    std::string program, std::vector<std::string> args, std::optional<std::string> working_folder,
    std::chrono::seconds limit);

// Runs `program` with `args` for at most 10 seconds: whether it exited with status 0, and its
// standard output; standard error is dropped.
boost::asio::awaitable<std::optional<std::pair<bool, std::string>>> run_dev_command(
    std::string program, std::vector<std::string> args);

// Runs `program` with `args` for at most `limit`, with HOMEBREW_NO_AUTO_UPDATE=1 added to the
// environment: its standard output, whatever its exit status.
boost::asio::awaitable<std::optional<std::string>> run_maintenance_command(
    std::string program, std::vector<std::string> args, std::chrono::seconds limit);

// Where an outside tool named `name` ("docker", "brew") is installed, through the tools resolver;
// nothing when it is not.
std::optional<std::string> find_executable(std::string_view name);

// The lines of a tool's output: split at each line feed with one carriage return before it
// dropped; the last line needs no line feed, and an empty text has none.
std::vector<std::string_view> output_lines(std::string_view text);

}  // namespace tavlod::core
