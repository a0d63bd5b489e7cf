/*
 * Runs outside programs for the developer tools and makes the short path texts. The three runners
 * differ in their options and in how much of the result they hand back; all go through one helper
 * that moves the blocking run off the coroutine's thread and turns output into valid UTF-8. The
 * path functions split paths into components and compare those, so "/a/bc" is never taken to lie
 * in "/a/b".
 */
#include "daemon/src/devtools/runners.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstddef>

#include "common/encoding.h"
#include "common/files.h"
#include "common/process.h"
#include "daemon/src/core/runtime.h"
#include "platform/tools/tools.h"

namespace tavlod::devtools {
namespace {

namespace asio = boost::asio;

// What is left of a child that ended: `code` is its exit status, or -1 when a signal ended it.
struct Finished {
  int code = 0;
  std::string output;
  std::string errors;
};

// Runs the child on the blocking pool; nothing when it could not start or outlived `limit`.
asio::awaitable<std::optional<Finished>> run_child(const std::string& program,
                                                   const std::vector<std::string>& args,
                                                   tavlo::RunOptions options) {
  options.capture_output = true;
  options.stop_grace = kStopGrace;
  // The lambda captures by reference, which holds because this coroutine's frame stays alive until
  // the awaited run is over.
  auto run = co_await core::run_blocking(
      [&] { return tavlo::run_program_capturing(program, args, options); });
  if (!run) co_return std::nullopt;
  co_return Finished{run->signal ? -1 : run->status, tavlo::utf8_lossy(run->output),
                     tavlo::utf8_lossy(run->errors)};
}

// A path's components: "/" first for an absolute path, then every name; empty pieces and "." are
// left out, so "/a//b/./" and "/a/b" compare equal.
std::vector<std::string_view> components(std::string_view path) {
  // The parts are views into `path`, so the caller's text must outlive them.
  std::vector<std::string_view> parts;
  if (path.starts_with('/')) parts.push_back("/");
  while (!path.empty()) {
    auto slash = path.find('/');
    auto part = path.substr(0, slash);
    if (!part.empty() && part != ".") parts.push_back(part);
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
  }
  return parts;
}

// The size test comes first, as std::equal would otherwise read past the end of a shorter `path`.
// An empty prefix matches every path.
bool starts_with_components(const std::vector<std::string_view>& path,
                            const std::vector<std::string_view>& prefix) {
  return path.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), path.begin());
}

// The root part already is a slash, so none is added after it: "/", "a", "b" gives "/a/b". An
// empty range gives an empty text.
std::string joined(const std::vector<std::string_view>& parts, std::size_t from, std::size_t to) {
  std::string path;
  for (std::size_t i = from; i < to; ++i) {
    if (!path.empty() && path != "/") path += '/';
    path += parts[i];
  }
  return path;
}

// The last component when it is a plain name (not the root, not "..").
std::optional<std::string> plain_name(const std::vector<std::string_view>& parts) {
  if (parts.empty() || parts.back() == "/" || parts.back() == "..") return std::nullopt;
  return tavlo::utf8_lossy(parts.back());
}

// A file counts as well as a folder. stat follows links, so a dangling one does not.
bool has_git_entry(const std::string& folder) {
  struct stat st {};
  return ::stat((folder.empty() ? std::string(".git") : folder + "/.git").c_str(), &st) == 0;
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

// The flag is true only for exit status 0; a child ended by a signal has code -1 and gives false,
// with the output it had written.
asio::awaitable<std::optional<std::pair<bool, std::string>>> run_dev_command(
    std::string program, std::vector<std::string> args) {
  tavlo::RunOptions options;
  options.limit = kDevCommandLimit;
  auto run = co_await run_child(program, args, std::move(options));
  if (!run) co_return std::nullopt;
  co_return std::pair<bool, std::string>{run->code == 0, std::move(run->output)};
}

// The exit status is dropped, so a caller gets the output of a failed command too and can't tell
// it from a successful one.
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

// Gives views into `text`, without line ends: "a\r\n\nb" gives "a", "" and "b". A final newline
// adds no empty line, and a "\r" is removed only before a newline.
std::vector<std::string_view> output_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto end = text.find('\n');
    auto line = text.substr(0, end);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
  }
  return lines;
}

// Compares text alone: ".." stays an ordinary component and links are not followed.
bool is_within(std::string_view path, std::string_view folder) {
  return starts_with_components(components(path), components(folder));
}

std::string display_path(std::string_view path) {
  std::string home = tavlo::home_dir();
  auto parts = components(path);
  auto home_parts = components(home);
  // An empty home has no components and would match every path, turning "/opt" into "~//opt".
  if (home.empty() || !starts_with_components(parts, home_parts)) {
    return tavlo::utf8_lossy(path);
  }
  // With home "/home/dev" (three components), "/home/dev/code/shop" is joined from index 3 on,
  // which gives "~/code/shop".
  return tavlo::utf8_lossy("~/" + joined(parts, home_parts.size(), parts.size()));
}

std::string project_name(std::string_view folder) {
  std::string home = tavlo::home_dir();
  auto home_parts = components(home);
  auto parts = components(folder);
  // Walks up from the folder; the home folder and the root are never looked in.
  for (std::size_t depth = parts.size(); depth > 1; --depth) {
    // Only the depth equal to the home folder's can be the home folder itself. A folder outside it
    // never matches, and its walk goes on until just below the root.
    if (!home.empty() && depth == home_parts.size() &&
        std::equal(home_parts.begin(), home_parts.end(), parts.begin())) {
      break;
    }
    std::vector<std::string_view> current(parts.begin(), parts.begin() + std::ptrdiff_t(depth));
    // The nearest entry wins even when its folder ends in "..", which has no plain name and gives
    // an empty text.
    if (has_git_entry(joined(current, 0, depth))) return plain_name(current).value_or("");
  }
  if (auto name = plain_name(parts)) return *name;
  return display_path(folder);
}

}  // namespace tavlod::devtools
