#pragma once

// The capabilities document: which features this Mac offers. The Mac app's half (monitors, game
// mode, Home Assistant, permissions, terminal backends) comes from its `/internal/capabilities`;
// the daemon adds its own probes for installed tools. Built afresh for every reader.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

namespace tavlod::app_link {
struct AppLink;
}

namespace tavlod::status {

// The app's half may keep the reader waiting this long, up to the reply's head.
inline constexpr std::chrono::seconds kAppHeadLimit{2};

// The first of `names` (in order of preference) found as a regular file, links followed, in
// /opt/homebrew/bin, /usr/local/bin, /usr/bin, then ~/.orbstack/bin, ~/.docker/bin, ~/.local/bin,
// ~/.composer/vendor/bin and ~/.kiri/bin; nothing otherwise. Execute bits and PATH play no part.
// The names are the outer loop: an earlier name in a late folder beats a later one anywhere.
std::optional<std::string> find_executable(const std::vector<std::string_view>& names);

// {"backend": first available, "available": of "vaz", "tmux", "shell" those installed}.
nlohmann::ordered_json probe_terminal_backends();
// {"docker", "orbstack", "colima", "herd", "valet", "homebrew"}: whether each is installed.
nlohmann::ordered_json probe_developer_tools();
// {"claudeCode"}: whether Claude Code is set up (~/.claude) or installed.
nlohmann::ordered_json probe_coding_agents();

// The document from the app's reply (null when there was none) and the daemon's probes.
nlohmann::ordered_json capabilities_from(const nlohmann::ordered_json& app_document);

// Asks the app for its half (at most `kAppHeadLimit` to the reply's head) and builds the document.
// Never fails: without the app its half is null and the terminal backends are probed here.
boost::asio::awaitable<nlohmann::ordered_json> build_capabilities(const app_link::AppLink& app);

// GET of `path` on the app's local API for a document the daemon builds on: `head_limit` covers
// sending the request and receiving the reply's head; the body is then read without a limit.
// Only a 2xx reply whose body parses as JSON gives a value; anything else, silently, nothing.
boost::asio::awaitable<std::optional<nlohmann::ordered_json>> fetch_app_document(
    const app_link::AppLink& app, std::string path, std::chrono::milliseconds head_limit);

}  // namespace tavlod::status
