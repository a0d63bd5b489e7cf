#pragma once

// Where phones can reach this Mac: its local-network addresses, its ".local" name and its
// Tailscale name and addresses, kept in a process-wide cache at most 30 seconds old; and the
// Mac id that tells phones which Mac they talk to. Part of the discovery module beside the
// Bonjour advertisement (discovery.h).

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace tavlod::state {
class SettingsStore;
}

namespace tavlod::discovery {

// One way to reach the daemon. In JSON: {"host", "kind"}, in that order.
struct Endpoint {
  std::string host;  // IPv4 address, ".local" name or Tailscale DNS name
  std::string kind;  // "lan", "local" or "tailscale"

  bool operator==(const Endpoint&) const = default;
};

// What one discovery pass found.
struct DiscoveryInfo {
  std::vector<std::string> lan_addresses;  // in the order the system lists its interfaces
  std::vector<std::string> tailscale_addresses;
  std::optional<std::string> tailscale_name;  // without a trailing dot
  bool tailscale_running = false;
  std::optional<std::string> local_host_name;  // "<host>.local"

  bool operator==(const DiscoveryInfo&) const = default;
};

// An IPv4 address of an interface that is up and not a loopback interface.
struct InterfaceAddress {
  std::string interface;  // its name, invalid UTF-8 replaced
  std::string address;    // dotted decimal
};

// What the Tailscale tool reported.
struct TailscaleStatus {
  bool running = false;
  std::optional<std::string> name;
  std::vector<std::string> addresses;
};

// The tool's places on a Mac, tried in this order (through the tools resolver here).
inline constexpr std::string_view kTailscalePaths[] = {
    "/Applications/Tailscale.app/Contents/MacOS/Tailscale",
    "/opt/homebrew/bin/tailscale",
    "/usr/local/bin/tailscale",
};
// A run of the tool that has not ended by then is killed.
inline constexpr std::chrono::seconds kTailscaleLimit{2};
inline constexpr std::chrono::seconds kDiscoveryMaxAge{30};

// The system's interface addresses (getifaddrs); empty when the call fails.
std::vector<InterfaceAddress> interface_addresses();

// Local-network addresses: those of interfaces whose names begin with "en" (macOS), "eth" or
// "wl" (Linux), outside 100.64.0.0/10 (Tailscale's range) and 169.254.0.0/16 (link-local).
std::vector<std::string> lan_addresses(const std::vector<InterfaceAddress>& interfaces);

// Reads `tailscale status --json`: running when "BackendState" is "Running"; the name from
// Self.DNSName without trailing dots; the IPv4 addresses of Self.TailscaleIPs. Nothing when the
// text is not JSON.
std::optional<TailscaleStatus> parse_tailscale_status(std::string_view json_text);

// Asks the tool at each place in turn; the first that answers decides. Nothing when no tool
// answered or Tailscale is not running.
std::optional<TailscaleStatus> running_tailscale();

// Builds the result of a pass. Without a running Tailscale the addresses in 100.64.0.0/10 on any
// interface stand for it (running when there is one), with no name.
DiscoveryInfo discovery_from(const std::vector<InterfaceAddress>& interfaces,
                             std::optional<TailscaleStatus> tailscale,
                             std::optional<std::string> local_host_name);

// One blocking pass: interfaces, the Tailscale tool (up to 2 s per place), the ".local" name.
DiscoveryInfo collect_discovery();

// The discovery no older than 30 s: the cached one, or a new pass run on the blocking pool
// (never holding the cache's lock while it runs). A failed pass counts as an empty result.
boost::asio::awaitable<DiscoveryInfo> current_discovery();

// Empties the cache (tests).
void forget_discovery_for_testing();

// The endpoints in order: "lan" addresses, the "local" name, the Tailscale name, the Tailscale
// addresses.
std::vector<Endpoint> discovery_endpoints(const DiscoveryInfo& info);

// The Mac id: 36 upper-case hex digits and dashes (8-4-4-4-12), the third group beginning with 4.
// Made and stored the first time; afterwards read from the settings and never changed.
std::string ensure_mac_id(state::SettingsStore& store);
// The id made from 16 random bytes.
std::string mac_id_from(std::string_view random16);

}  // namespace tavlod::discovery
