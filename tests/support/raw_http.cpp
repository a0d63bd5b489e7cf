#include "tests/support/raw_http.h"

#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>

#include "tests/support/wait.h"

namespace tavlo::testing {
namespace {

// One end of a connection as the kernel's table writes it: "0100007F:1F91".
std::optional<std::string> endpointOf(int fd, bool peer) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  auto* raw = reinterpret_cast<sockaddr*>(&address);
  int rc = peer ? ::getpeername(fd, raw, &length) : ::getsockname(fd, raw, &length);
  if (rc != 0 || address.sin_family != AF_INET) return std::nullopt;
  char text[16];
  std::snprintf(text, sizeof text, "%08X:%04X", address.sin_addr.s_addr, ntohs(address.sin_port));
  return std::string(text);
}

struct Queues {
  unsigned long unacknowledged = 0;  // sent, not yet acknowledged by the peer
  unsigned long unread = 0;          // received, not yet read by the program
};

// The queues of the connection from `local` to `remote`; nothing when the table has none.
std::optional<Queues> queuesOf(const std::string& local, const std::string& remote) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the column names
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, from, to, state, queues;
    fields >> slot >> from >> to >> state >> queues;
    if (from != local || to != remote) continue;
    Queues found;
    if (std::sscanf(queues.c_str(), "%lX:%lX", &found.unacknowledged, &found.unread) != 2) {
      return std::nullopt;
    }
    return found;
  }
  return std::nullopt;
}

}  // namespace

bool waitUntilTaken(int fd, std::chrono::milliseconds limit) {
  auto ours = endpointOf(fd, false);
  auto theirs = endpointOf(fd, true);
  if (!ours || !theirs) return false;
  return eventually(
      [&] {
        auto sent = queuesOf(*ours, *theirs);
        if (!sent || sent->unacknowledged != 0) return false;
        auto received = queuesOf(*theirs, *ours);
        return !received || received->unread == 0;
      },
      limit);
}

}  // namespace tavlo::testing
