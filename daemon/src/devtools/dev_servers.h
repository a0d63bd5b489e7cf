#pragma once

// The development servers the user runs: processes listening on a TCP port whose command name
// begins with a known server or language name and whose working folder lies in the home folder
// (not in its Library), found with lsof.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

namespace tavlod::devtools {

inline constexpr std::chrono::seconds kListenersLimit{10};
inline constexpr std::chrono::seconds kWorkingFolderLimit{5};

// A listening process that may be a dev server, before its working folder is known.
struct ServerCandidate {
  std::string command;  // as lsof printed it
  uint32_t pid = 0;
  uint16_t port = 0;

  bool operator==(const ServerCandidate&) const = default;
};

// The candidates in `lsof -nP -iTCP -sTCP:LISTEN -F pcn` output, in order: one per port, the
// first process seen on it, whose lower-cased command name starts with a known name.
std::vector<ServerCandidate> server_candidates(std::string_view lsof_output);

// {"servers": [{"pid", "command", "port", "project", "folder", "url"}, ...]}. Never fails: no
// lsof, or one that does not answer, gives an empty list.
boost::asio::awaitable<nlohmann::ordered_json> list_dev_servers();

}  // namespace tavlod::devtools
