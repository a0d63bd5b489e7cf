/*
 * Finds development servers by running lsof in two stages. The first run lists listening TCP
 * sockets, which are reduced to one candidate per port with a familiar command name. A further run
 * for each candidate reads its working folder, and only folders inside the home folder but outside
 * its Library become rows. A failed folder lookup drops that candidate alone, while a missing lsof
 * or a listing without a result leaves the list empty.
 */
#include "daemon/src/devtools/dev_servers.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <limits>
#include <optional>

#include "common/encoding.h"
#include "common/files.h"
#include "daemon/src/core/runners.h"
#include "daemon/src/devtools/path_texts.h"
#include "platform/tools/tools.h"

namespace tavlod::devtools {
namespace {

// Command-name prefixes of dev servers, compared with the lower-cased name ("next-serv" is how
// the system cuts "next-server").
constexpr std::array<std::string_view, 21> kDevServerCommands = {
    "node", "bun",   "deno",    "php",      "python", "python3", "ruby",
    "vite", "go",    "cargo",   "java",     "dotnet", "esbuild", "next-serv",
    "nuxt", "astro", "uvicorn", "gunicorn", "rails",  "puma",    "air"};

// Decimal digits with an optional leading "+", within `Number`'s range.
template <class Number>
std::optional<Number> read_unsigned(std::string_view text) {
  // "+80" reads as 80, while "+" alone becomes empty and is refused below.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.size() > 20) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + uint64_t(c - '0');
    // Checked after each digit, so `value` cannot overflow for the 16-bit and 32-bit types used
    // here. For a port, "70000" is still accepted at 7000 and refused at 70000, above 65535.
    if (value > std::numeric_limits<Number>::max()) return std::nullopt;
  }
  return Number(value);
}

bool is_dev_server_command(std::string_view command) {
  std::string lower(command);
  // Taken as unsigned char because tolower is undefined for most negative values, which a plain
  // char can hold.
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return char(std::tolower(c)); });
  return std::any_of(kDevServerCommands.begin(), kDevServerCommands.end(),
                     [&](std::string_view name) { return lower.starts_with(name); });
}

}  // namespace

std::vector<ServerCandidate> server_candidates(std::string_view lsof_output) {
  std::vector<ServerCandidate> candidates;
  uint32_t pid = 0;
  std::string command;
  // Each line holds one field, marked by its first character, and a process's "p" and "c" lines
  // come before the "n" lines of its sockets, so both values carry over. The lines "p812",
  // "cnode", "n*:5173", "n[::1]:5173" give one candidate: node, 812, 5173.
  for (auto line : core::output_lines(lsof_output)) {
    if (line.empty()) continue;
    auto value = line.substr(1);
    switch (line.front()) {
      case 'p':
        pid = read_unsigned<uint32_t>(value).value_or(0);
        break;
      case 'c':
        command = std::string(value);
        break;
      case 'n': {
        // The last colon counts because IPv6 addresses contain colons themselves: "[::1]:3000"
        // gives 3000.
        auto colon = value.rfind(':');
        auto port = read_unsigned<uint16_t>(
                        colon == std::string_view::npos ? value : value.substr(colon + 1))
                        .value_or(0);
        // The first matching listener keeps the port, even when a later one belongs to another
        // process.
        bool taken = std::any_of(candidates.begin(), candidates.end(),
                                 [&](const auto& c) { return c.port == port; });
        if (port != 0 && is_dev_server_command(command) && !taken) {
          candidates.push_back({command, pid, port});
        }
        break;
      }
      default:
        break;
    }
  }
  return candidates;
}

boost::asio::awaitable<nlohmann::ordered_json> list_dev_servers() {
  nlohmann::ordered_json list;
  list["servers"] = nlohmann::ordered_json::array();
  auto lsof = platform::tools::resolve("/usr/sbin/lsof");
  if (!lsof) co_return list;
  // -n and -P keep addresses and ports numeric; a service name in place of the port would not
  // parse.
  std::vector<std::string> listening{"-nP", "-iTCP", "-sTCP:LISTEN", "-F", "pcn"};
  auto listeners =
      co_await core::run_capture(*lsof, std::move(listening), std::nullopt, kListenersLimit);
  if (!listeners) co_return list;
  for (const auto& candidate : server_candidates(listeners->stdout_text)) {
    // An unreadable "p" line gives pid 0, which names no process to show or ever signal.
    if (candidate.pid == 0) continue;
    // -a requires both conditions to hold; by default lsof lists whatever meets either one.
    std::vector<std::string> working_folder{"-a", "-p",  std::to_string(candidate.pid),
                                            "-d", "cwd", "-Fn"};
    auto cwd = co_await core::run_capture(*lsof, std::move(working_folder), std::nullopt,
                                          kWorkingFolderLimit);
    if (!cwd) continue;
    auto lines = core::output_lines(cwd->stdout_text);
    // The output also holds process and descriptor lines, so the folder is looked up by its "n"
    // mark and not by position.
    auto named = std::find_if(lines.begin(), lines.end(),
                              [](std::string_view line) { return line.starts_with('n'); });
    if (named == lines.end()) continue;
    std::string folder(named->substr(1));
    std::string home = tavlo::home_dir();
    if (home.empty() || !is_within(folder, home) || is_within(folder, home + "/Library")) {
      continue;
    }
    nlohmann::ordered_json row;
    row["pid"] = candidate.pid;
    row["command"] = candidate.command;
    row["port"] = candidate.port;
    row["project"] = project_name(folder);
    row["folder"] = display_path(folder);
    row["url"] = "http://localhost:" + std::to_string(candidate.port);
    list["servers"].push_back(std::move(row));
  }
  co_return list;
}

}  // namespace tavlod::devtools
