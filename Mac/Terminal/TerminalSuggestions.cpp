/*
 * Builds two JSON lists from the file system: project folders by last change, and shell commands
 * worked out from the build files in one folder. suggestions() expands a leading "~", then passes
 * one collector through the add helpers, so the order of those calls is the order of the output,
 * and a command already held is not added again. The helpers read through readBuildFile() and
 * return without adding anything when a file is missing or unusable. projects() gathers all
 * candidates before it sorts and cuts the list. Nothing is kept between calls.
 */
#include "Mac/Terminal/TerminalSuggestions.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <array>
#include <chrono>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "Mac/API/LocalAPI.h"
#include "Mac/Core/ProjectFolders.h"
#include "common/encoding.h"
#include "common/files.h"
#include "common/json.h"

namespace tavlo {
namespace {

using Json = nlohmann::ordered_json;

// The first this many names after sorting are offered; the install command comes on top of them.
constexpr std::size_t kMaxScripts = 10;
// Counts sorted names before the "pre-" and "post-" hooks are skipped, so hooks use up places.
constexpr std::size_t kMaxComposerScripts = 6;
constexpr std::size_t kMaxMakeTargets = 8;
// A name's position here is its rank in addPackageScripts(), so reordering the array reorders the
// suggestions.
constexpr std::array<std::string_view, 7> kPreferredScripts = {
    "dev", "build", "test", "lint", "start", "typecheck", "format"};

// Trailing slashes go first, or "/Users/x/Code/" would give an empty name instead of "Code".
std::string lastComponent(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Uses stat, so a symbolic link counts when its target exists. Files and folders both pass, which
// has() relies on for "tools" and ".git".
bool exists(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

double secondsOf(const timespec& time) {
  return double(time.tv_sec) + double(time.tv_nsec) / 1e9;
}

// The names in `folder`, "." and ".." left out; nothing when it cannot be listed.
std::optional<std::vector<std::string>> namesIn(const std::string& folder) {
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return std::nullopt;
  std::vector<std::string> names;
  // d_name is valid only until the next readdir, so each kept name is copied into the vector.
  while (dirent* entry = ::readdir(dir)) {
    std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(dir);
  // readdir promises no order. Sorting makes the tool scripts, and projects with equal times, come
  // out the same way on each request.
  std::sort(names.begin(), names.end());
  return names;
}

// A build file's bytes. A phone names the folder, so whatever sits there under that name may be
// a fifo or a device: only a regular file is read, opened without waiting, and only up to the cap.
std::optional<std::string> readBuildFile(const std::string& path) {
  // O_NONBLOCK makes opening a fifo return at once, and O_NOCTTY keeps a terminal device from
  // becoming the controlling terminal.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat info {};
  // The check is made on the open descriptor rather than the path, so the file that is checked is
  // the one that is read.
  if (fd.get() < 0 || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) ||
      std::size_t(info.st_size) > TerminalSuggestions::kMaxFileSize)
    return std::nullopt;
  std::string bytes;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    // A signal can interrupt the read before any byte arrives; that is retried, while other errors
    // discard what was read.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return bytes;
    bytes.append(buffer, std::size_t(n));
    // Checked again while reading, because the file can grow after fstat reported its size.
    if (bytes.size() > TerminalSuggestions::kMaxFileSize) return std::nullopt;
  }
}

// An array, a number or a string at the top level counts as nothing, so callers can use find() on
// the result directly.
std::optional<nlohmann::json> jsonObject(const std::string& path) {
  auto bytes = readBuildFile(path);
  if (!bytes) return std::nullopt;
  auto value = parse_json<nlohmann::json>(*bytes);
  if (!value.is_object()) return std::nullopt;
  return value;
}

// The suggestions of one folder, without repeated commands (the first title stays).
class Suggestions {
 public:
  explicit Suggestions(std::string folder) : folder_(std::move(folder)) {}

  std::string at(std::string_view name) const { return folder_ + "/" + std::string(name); }
  bool has(std::string_view name) const { return exists(at(name)); }

  // Compares commands, not titles: two entries may share a title, but a second one with the same
  // command is dropped. The scan is linear, which suits a list this short.
  void add(const std::string& title, const std::string& command) {
    for (const auto& entry : list_)
      if (entry["command"] == command) return;
    list_.push_back({{"title", title}, {"command", command}, {"source", "suggested"}});
  }

  void addSame(std::initializer_list<const char*> commands) {
    for (const char* command : commands) add(command, command);
  }

  // Moves the list out, so it must be the last call on the collector.
  Json take() { return std::move(list_); }

 private:
  std::string folder_;
  Json list_ = Json::array();
};

// The first lock file found decides, in this order: with both yarn.lock and bun.lock present the
// runner is yarn. With none it is npm.
std::string packageRunner(const Suggestions& folder) {
  if (folder.has("pnpm-lock.yaml")) return "pnpm";
  if (folder.has("yarn.lock")) return "yarn";
  if (folder.has("bun.lockb") || folder.has("bun.lock")) return "bun run";
  return "npm run";
}

void addPackageScripts(Suggestions& out) {
  auto package = jsonObject(out.at("package.json"));
  if (!package) return;
  auto scripts = package->find("scripts");
  if (scripts == package->end() || !scripts->is_object()) return;
  std::vector<std::string> names;
  for (auto it = scripts->begin(); it != scripts->end(); ++it) {
    // One script that is not a string rejects the whole file, before anything is added, so the
    // install command is left out too.
    if (!it.value().is_string()) return;
    names.push_back(it.key());
  }
  // Unlisted names get 99, behind every listed rank, and are then ordered by name. For zeta, test,
  // alpha, dev the ranks are 99, 2, 99, 0, giving dev, test, alpha, zeta.
  auto priority = [](const std::string& name) {
    auto at = std::find(kPreferredScripts.begin(), kPreferredScripts.end(), name);
    return at == kPreferredScripts.end() ? 99 : int(at - kPreferredScripts.begin());
  };
  std::stable_sort(names.begin(), names.end(), [&](const auto& a, const auto& b) {
    return std::pair(priority(a), a) < std::pair(priority(b), b);
  });
  std::string runner = packageRunner(out);
  for (std::size_t i = 0; i < names.size() && i < kMaxScripts; ++i)
    out.add(names[i], runner + " " + names[i]);
  if (!out.has("node_modules")) {
    // Keeps only the program name: "bun run" becomes "bun install", while "yarn" has no space and
    // is used whole.
    out.add("install", runner.starts_with("npm") ? "npm install"
                                                 : runner.substr(0, runner.find(' ')) + " install");
  }
}

void addComposerScripts(Suggestions& out) {
  auto composer = jsonObject(out.at("composer.json"));
  if (!composer) return;
  auto scripts = composer->find("scripts");
  if (scripts == composer->end() || !scripts->is_object()) return;
  std::vector<std::string> names;
  for (auto it = scripts->begin(); it != scripts->end(); ++it) names.push_back(it.key());
  std::sort(names.begin(), names.end());
  for (std::size_t i = 0; i < names.size() && i < kMaxComposerScripts; ++i) {
    // Composer runs these hooks itself around its own commands, so they are not offered.
    if (names[i].starts_with("pre-") || names[i].starts_with("post-")) continue;
    out.add(names[i], "composer " + names[i]);
  }
}

void addMakeTargets(Suggestions& out) {
  auto makefile = readBuildFile(out.at("Makefile"));
  // The targets end up in JSON strings, which must be UTF-8.
  if (!makefile || !is_valid_utf8(*makefile)) return;
  std::vector<std::string> targets;
  std::string_view text = *makefile;
  while (!text.empty() && targets.size() < kMaxMakeTargets) {
    auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // The line is cut off before any test below, so each continue still moves forward. A last line
    // without a newline empties the text.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    auto colon = line.find(':');
    // Leaves out recipe lines (leading tab), special targets such as .PHONY, and lines with "=",
    // which covers ":=" and target variables such as "debug: CFLAGS=-g".
    if (line.empty() || colon == std::string_view::npos || line.front() == '\t' ||
        line.front() == '.' || line.find('=') != std::string_view::npos)
      continue;
    std::string_view target = line.substr(0, colon);
    auto first = target.find_first_not_of(" \t");
    if (first == std::string_view::npos) continue;
    target = target.substr(first, target.find_last_not_of(" \t") - first + 1);
    // Several targets before one colon, or a name built from a variable, do not make a single
    // plain target.
    if (target.find_first_of(" $") != std::string_view::npos) continue;
    targets.emplace_back(target);
  }
  for (const auto& target : targets) out.add("make " + target, "make " + target);
}

void addToolScripts(Suggestions& out) {
  if (!out.has("tools")) return;
  // When "tools" is not a folder the listing is empty and nothing is added.
  for (const auto& name : namesIn(out.at("tools")).value_or(std::vector<std::string>{}))
    if (name.ends_with(".sh")) out.add(name, "tools/" + name);
}

}  // namespace

void TerminalSuggestions::registerRoutes(LocalAPI& api) {
  api.route("GET", "/api/terminal/projects", [](const APIRequest&) {
    return APIResponse::json({{"projects", projects()}});
  });
  api.route("GET", "/api/terminal/suggest", [](const APIRequest& request) {
    auto cwd = request.query.find("cwd");
    return APIResponse::json(
        {{"commands", suggestions(cwd == request.query.end() ? "" : cwd->second)}});
  });
}

Json TerminalSuggestions::projects() {
  struct Project {
    std::string name, path, root;
    double modified;
  };
  std::vector<Project> found;
  for (const auto& folder : projectFolders()) {
    std::string root = lastComponent(folder);
    auto names = namesIn(folder);
    if (!names) continue;
    for (const auto& name : *names) {
      // Skips hidden folders by name, before spending a stat on them.
      if (name.starts_with(".")) continue;
      std::string path = join_path(folder, name);
      struct stat info {};
      // lstat does not follow links, so a symbolic link to a folder is not listed as a project.
      if (::lstat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) continue;
      // A commit touches .git without touching the folder itself.
      double modified = secondsOf(info.st_mtim);
      struct stat git {};
      if (::lstat((path + "/.git").c_str(), &git) == 0)
        modified = std::max(modified, secondsOf(git.st_mtim));
      found.push_back({name, path, root, modified});
    }
  }
  // Stable, so equal times keep the order of the project folders and, within one, the order of
  // names.
  std::stable_sort(found.begin(), found.end(),
                   [](const auto& a, const auto& b) { return a.modified > b.modified; });
  // Starts as an array so that an empty result is written as [] and not null.
  Json out = Json::array();
  for (std::size_t i = 0; i < found.size() && i < kMaxProjects; ++i) {
    out.push_back({{"name", found[i].name},
                   {"path", found[i].path},
                   {"root", found[i].root},
                   {"modified", found[i].modified}});
  }
  return out;
}

Json TerminalSuggestions::suggestions(const std::string& cwd) {
  // Only the "~" is replaced: with the home /Users/x, "~/app" becomes /Users/x/app.
  std::string folder = cwd.starts_with("~") ? home_dir() + cwd.substr(1) : cwd;
  Suggestions out(folder);
  addPackageScripts(out);
  if (out.has("artisan")) {
    out.add("artisan test", "php artisan test");
    out.add("migrate", "php artisan migrate");
    out.add("tinker", "php artisan tinker");
  }
  addComposerScripts(out);
  addMakeTargets(out);
  if (out.has("Cargo.toml")) out.addSame({"cargo build", "cargo test", "cargo run"});
  if (out.has("Package.swift")) out.addSame({"swift build", "swift test"});
  if (out.has("project.yml")) out.add("xcodegen", "xcodegen generate");
  addToolScripts(out);
  if (out.has(".git")) {
    out.addSame({"git status", "git pull"});
    out.add("git log", "git log --oneline -15");
  }
  return out.take();
}

}  // namespace tavlo
