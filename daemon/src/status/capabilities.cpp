/*
 * Builds one JSON document about this Mac's features from two sources: a reply requested from the
 * app and file checks on the local disk. The app is asked first; a missing, failed or unreadable
 * reply becomes null, and the merge step then copies what the app sent and fills in the rest from
 * the probes. The probes rest on file status alone, so a tool counts as installed when its file is
 * there, whether or not it would run.
 */
#include "daemon/src/status/capabilities.h"

#include <sys/stat.h>

#include <array>

#include "common/files.h"
#include "common/json.h"
#include "daemon/src/app_link/forward.h"
#include "platform/sysinfo/sysinfo.h"

namespace tavlod::status {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kVazServer =
    "/Applications/Vaz.app/Contents/Helpers/Vaz Server.vaz/Contents/MacOS/vaz";

// Whether a file-status query of `path`, links followed, succeeds; the kind does not matter.
bool exists(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

// A failed stat, whether from a missing file, a broken link or a folder that may not be searched,
// reads as "not there".
bool is_regular_file(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// The home folder joined as text with `suffix`; "" stands for an unset or non-UTF-8 HOME.
std::string in_home(std::string_view suffix) {
  // `suffix` has to bring its own leading slash. With an empty home, "/.docker/bin" stays an
  // absolute path and is looked up from the root, not from the working directory.
  return tavlo::home_dir() + std::string(suffix);
}

}  // namespace

std::optional<std::string> find_executable(const std::vector<std::string_view>& names) {
  // The order is the search order. The count has to match the list: one folder too many fails to
  // compile, while one too few leaves an empty string, which would make the search try "/tmux".
  const std::array<std::string, 8> folders{platform::sysinfo::system_path("/opt/homebrew/bin"),
                                           platform::sysinfo::system_path("/usr/local/bin"),
                                           platform::sysinfo::system_path("/usr/bin"),
                                           in_home("/.orbstack/bin"),
                                           in_home("/.docker/bin"),
                                           in_home("/.local/bin"),
                                           in_home("/.composer/vendor/bin"),
                                           in_home("/.kiri/bin")};
  for (auto name : names) {
    for (const auto& folder : folders) {
      std::string candidate = folder + "/" + std::string(name);
      if (is_regular_file(candidate)) return candidate;
    }
  }
  return std::nullopt;
}

nlohmann::ordered_json probe_terminal_backends() {
  auto available = nlohmann::ordered_json::array();
  if (exists(platform::sysinfo::system_path(kVazServer))) available.push_back("vaz");
  if (find_executable({"tmux"})) available.push_back("tmux");
  // Added without a check, so the array is never empty and `front()` below always has an element
  // to read.
  available.push_back("shell");
  nlohmann::ordered_json terminal;
  // Copied before the array is moved on the next line; after the move there would be no first
  // element left.
  terminal["backend"] = available.front();
  terminal["available"] = std::move(available);
  return terminal;
}

nlohmann::ordered_json probe_developer_tools() {
  nlohmann::ordered_json tools;
  tools["docker"] = find_executable({"docker"}).has_value();
  tools["orbstack"] = exists(platform::sysinfo::system_path("/Applications/OrbStack.app"));
  tools["colima"] = find_executable({"colima"}).has_value();
  // Either the app bundle or its support folder is enough.
  tools["herd"] = exists(platform::sysinfo::system_path("/Applications/Herd.app")) ||
                  exists(in_home("/Library/Application Support/Herd"));
  tools["valet"] = find_executable({"valet"}).has_value();
  tools["homebrew"] = find_executable({"brew"}).has_value();
  return tools;
}

nlohmann::ordered_json probe_coding_agents() {
  nlohmann::ordered_json agents;
  agents["claudeCode"] = exists(in_home("/.claude")) || find_executable({"claude"}).has_value();
  return agents;
}

nlohmann::ordered_json capabilities_from(const nlohmann::ordered_json& app_document) {
  nlohmann::ordered_json document;
  // A reply whose body is `null` counts as no reply; any other JSON, even an array, as a reply.
  document["macApp"] = !app_document.is_null();
  // All four keys are always written. {"monitors":3} gives 3 for monitors and null for the other
  // three. The `contains` test has to come first, because `[]` on a const document must not be
  // given an absent key.
  for (const char* member : {"monitors", "gameMode", "homeAssistant", "permissions"}) {
    document[member] = app_document.is_object() && app_document.contains(member)
                           ? app_document[member]
                           : nlohmann::ordered_json();
  }
  bool app_terminal = app_document.is_object() && app_document.contains("terminal") &&
                      app_document["terminal"].is_object();
  // The app's object is copied whole, with no check of what is in it, and the local probe then
  // does not run. A terminal that is a string or an array is dropped in favour of the probe.
  document["terminal"] = app_terminal ? app_document["terminal"] : probe_terminal_backends();
  document["developer"] = probe_developer_tools();
  document["codingAgents"] = probe_coding_agents();
  return document;
}

// `app` is held by reference across the wait, so the caller must keep it alive until the coroutine
// has finished.
asio::awaitable<nlohmann::ordered_json> build_capabilities(const app_link::AppLink& app) {
  auto app_document = co_await fetch_app_document(
      app, "/internal/capabilities",
      std::chrono::duration_cast<std::chrono::milliseconds>(kAppHeadLimit));
  co_return capabilities_from(app_document.value_or(nlohmann::ordered_json()));
}

asio::awaitable<std::optional<nlohmann::ordered_json>> fetch_app_document(
    const app_link::AppLink& app, std::string path, std::chrono::milliseconds head_limit) {
  auto reply =
      co_await app_link::mac_request(app, "GET", std::move(path), std::nullopt, "", head_limit);
  // The status is read only once a reply is known to exist. Redirects count as failures too: 299
  // passes, 300 does not.
  if (!reply || reply->status < 200 || reply->status > 299) co_return std::nullopt;
  auto body = co_await reply->read_all();
  if (!body) co_return std::nullopt;
  auto document = tavlo::parse_json<nlohmann::ordered_json>(*body);
  // A body that is not JSON comes back as a discarded value, which must not reach the callers as a
  // document.
  if (document.is_discarded()) co_return std::nullopt;
  co_return std::move(document);
}

}  // namespace tavlod::status
