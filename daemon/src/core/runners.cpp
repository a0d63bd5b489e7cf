/*
 * Gives three runners one shared path to a child process. Each fills in its own options and awaits
 * `run_child`, which adds the common ones, runs the program on the blocking pool and decodes the
 * output; the runner then keeps just the parts its callers need. An empty optional passes straight
 * up, so a non-zero exit stays distinct from no result at all.
 */
#include "daemon/src/core/runners.h"

#include "common/encoding.h"
#include "common/process.h"
#include "daemon/src/core/runtime.h"
#include "platform/tools/tools.h"

namespace tavlod::core {
namespace {

namespace asio = boost::asio;

// The common result that each runner narrows down: `run_capture` passes on all of it, the dev
// runner reduces `code` to a bool, and the maintenance runner keeps only `output`.
struct Finished {
  int code = 0;
  std::string output;
  std::string errors;
};

// Runs the child on the blocking pool; nothing when it could not start or outlived `limit`.
asio::awaitable<std::optional<Finished>> run_child(const std::string& program,
                                                   const std::vector<std::string>& args,
                                                   tavlo::RunOptions options) {
  // Set here for all runners, overriding whatever the caller put in these two options.
  options.capture_output = true;
  options.stop_grace = kStopGrace;
  auto run =
      co_await run_blocking([&] { return tavlo::run_program_capturing(program, args, options); });
  if (!run) co_return std::nullopt;
  // A signal leaves no exit status, so -1 stands in; it cannot collide with a real status, which
  // is 0 to 255.
  co_return Finished{run->signal ? -1 : run->status, tavlo::utf8_lossy(run->output),
                     tavlo::utf8_lossy(run->errors)};
}

}  // namespace

asio::awaitable<std::optional<CommandOutput>> run_capture(std::string program,
                                                          std::vector<std::string> args,
                                                          std::optional<std::string> working_folder,
                                                          std::chrono::seconds limit) {
  tavlo::RunOptions options;
  options.limit = limit;
  options.capture_errors = true;
  options.working_folder = std::move(working_folder);
  auto run = co_await run_child(program, args, std::move(options));
  if (!run) co_return std::nullopt;
  co_return CommandOutput{std::move(run->output), run->code, std::move(run->errors)};
}

asio::awaitable<std::optional<std::pair<bool, std::string>>> run_dev_command(
    std::string program, std::vector<std::string> args) {
  tavlo::RunOptions options;
  options.limit = kDevCommandLimit;
  auto run = co_await run_child(program, args, std::move(options));
  if (!run) co_return std::nullopt;
  // A child ended by a signal has code -1 and so counts as failed, but its output up to then is
  // still returned.
  co_return std::pair<bool, std::string>{run->code == 0, std::move(run->output)};
}

asio::awaitable<std::optional<std::string>> run_maintenance_command(std::string program,
                                                                    std::vector<std::string> args,
                                                                    std::chrono::seconds limit) {
  tavlo::RunOptions options;
  options.limit = limit;
  options.environment_overrides = {"HOMEBREW_NO_AUTO_UPDATE=1"};
  auto run = co_await run_child(program, args, std::move(options));
  if (!run) co_return std::nullopt;
  co_return std::move(run->output);
}

std::optional<std::string> find_executable(std::string_view name) {
  return platform::tools::resolve(name);
}

// The views point into `text`, so its storage must outlive the result. "a\r\n\nb" gives "a", ""
// and "b"; "a\n" gives just "a", since nothing is left after the line feed.
std::vector<std::string_view> output_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto end = text.find('\n');
    auto line = text.substr(0, end);
    // Only a carriage return that belongs to a line feed goes: an unfinished last line "a\r" keeps
    // it.
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
  }
  return lines;
}

}  // namespace tavlod::core
