/*
 * Finds the addresses and names at which phones can reach this machine and puts them in order. A
 * pass reads the interface addresses, asks the Tailscale tool and takes the mDNS name; merging the
 * three is a separate step that touches nothing on the system, so tests can feed it made-up input.
 * Callers in coroutines go through a process-wide cache, and a pass runs on the blocking pool
 * because the tool can take seconds. The Mac id is independent of all this: it is built from
 * random bytes and lives in the settings store.
 */
#include "daemon/src/discovery/endpoints.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <cctype>
#include <exception>
#include <mutex>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/clock.h"
#include "common/crypto.h"
#include "common/encoding.h"
#include "common/json.h"
#include "common/process.h"
#include "daemon/src/core/runtime.h"
#include "daemon/src/discovery/discovery.h"
#include "daemon/src/state/settings_store.h"
#include "platform/tools/tools.h"

namespace tavlod::discovery {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kMaxDottedQuad = 15;

struct Ipv4 {
  uint8_t octets[4];
};

// Four decimal numbers from 0 to 255 without leading zeros, joined by dots.
std::optional<Ipv4> parse_dotted_quad(std::string_view text) {
  if (text.size() > kMaxDottedQuad) return std::nullopt;
  Ipv4 address{};
  for (int i = 0; i < 4; ++i) {
    if (i > 0) {
      if (text.empty() || text.front() != '.') return std::nullopt;
      text.remove_prefix(1);
    }
    std::size_t digits = 0;
    unsigned value = 0;
    // Reading up to four digits is enough to tell that a group is too long, and keeps the value at
    // 9999 or less, so it cannot overflow. "0" is accepted, while "064" fails on its leading zero
    // and "256" on its value.
    while (digits < text.size() && digits < 4 && text[digits] >= '0' && text[digits] <= '9') {
      value = value * 10 + unsigned(text[digits] - '0');
      ++digits;
    }
    if (digits == 0 || digits > 3 || value > 255 || (digits > 1 && text[0] == '0')) {
      return std::nullopt;
    }
    address.octets[i] = uint8_t(value);
    text.remove_prefix(digits);
  }
  if (!text.empty()) return std::nullopt;
  return address;
}

// 100.64.0.0/10: the carrier-grade NAT range that Tailscale hands out.
bool is_tailscale_range(const Ipv4& a) {
  // A /10 fixes the top two bits of the second octet to 01, which leaves 64 to 127.
  return a.octets[0] == 100 && a.octets[1] >= 64 && a.octets[1] <= 127;
}

bool is_link_local(const Ipv4& a) {
  return a.octets[0] == 169 && a.octets[1] == 254;
}

// The prefix must start the name: "wlp2s0" matches "wl", but "veth1a2b" does not match "eth".
bool is_lan_interface(std::string_view name) {
  return name.starts_with("en") || name.starts_with("eth") || name.starts_with("wl");
}

// Runs `program status --json` and returns its standard output when it ends by itself with
// status 0 within the limit. A run past the limit is killed with its process group.
std::optional<std::string> run_status(const std::string& program) {
  tavlo::RunOptions options;
  options.capture_output = true;
  options.limit = kTailscaleLimit;
  auto run = tavlo::run_program_capturing(program, {"status", "--json"}, options);
  // A non-zero status discards the output even when it is complete JSON, and the caller goes on to
  // the next place.
  if (!run || run->status != 0) return std::nullopt;
  return std::move(run->output);
}

// Guards `cache`. It is held just long enough to copy a result in or out.
std::mutex cache_mutex;
struct CachedDiscovery {
  DiscoveryInfo info;
  std::chrono::steady_clock::time_point stored;
};
std::optional<CachedDiscovery> cache;

constexpr std::size_t kMacIdRandomBytes = 16;

}  // namespace

std::vector<InterfaceAddress> interface_addresses() {
  std::vector<InterfaceAddress> found;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return found;
  for (ifaddrs* entry = list; entry; entry = entry->ifa_next) {
    // getifaddrs can list an interface without an address, so the pointer is tested before the
    // family is read.
    if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET) continue;
    if (!(entry->ifa_flags & IFF_UP) || (entry->ifa_flags & IFF_LOOPBACK)) continue;
    char text[INET_ADDRSTRLEN] = {};
    const auto* address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
    if (!::inet_ntop(AF_INET, &address->sin_addr, text, sizeof text)) continue;
    found.push_back({tavlo::utf8_lossy(entry->ifa_name ? entry->ifa_name : ""), text});
  }
  ::freeifaddrs(list);
  return found;
}

std::vector<std::string> lan_addresses(const std::vector<InterfaceAddress>& interfaces) {
  std::vector<std::string> addresses;
  for (const auto& entry : interfaces) {
    auto address = parse_dotted_quad(entry.address);
    if (address && is_lan_interface(entry.interface) && !is_tailscale_range(*address) &&
        !is_link_local(*address)) {
      addresses.push_back(entry.address);
    }
  }
  return addresses;
}

std::optional<TailscaleStatus> parse_tailscale_status(std::string_view json_text) {
  auto document = tavlo::parse_json<nlohmann::json>(json_text);
  // The two empty outcomes differ for the caller. Text that is not JSON gives nothing, so the next
  // place is tried; JSON of another shape, such as an array, counts as an answer of "not running"
  // and ends the search.
  if (document.is_discarded()) return std::nullopt;
  TailscaleStatus status;
  if (!document.is_object()) return status;
  auto state = document.find("BackendState");
  status.running = state != document.end() && *state == "Running";
  const auto* self = tavlo::json_object(document, "Self");
  if (!self) return status;
  if (auto name = tavlo::json_string(*self, "DNSName")) {
    std::string text = std::move(*name);
    // For a text of dots alone the search returns npos, npos + 1 wraps to 0 and everything is
    // erased. The name then stays unset instead of becoming an empty host. "mac..." becomes "mac".
    text.erase(text.find_last_not_of('.') + 1);
    if (text.find_first_not_of('.') != std::string::npos) status.name = std::move(text);
  }
  if (const auto* ips = tavlo::json_array(*self, "TailscaleIPs")) {
    for (const auto& ip : *ips) {
      // IPv6 addresses, malformed quads and values that are not strings are skipped one by one;
      // the rest of the list still counts.
      if (ip.is_string() && parse_dotted_quad(ip.get<std::string>())) {
        status.addresses.push_back(ip.get<std::string>());
      }
    }
  }
  return status;
}

std::optional<TailscaleStatus> running_tailscale() {
  std::vector<std::string> tried;
  for (std::string_view place : kTailscalePaths) {
    auto program = platform::tools::resolve(place);
    // Here two places can stand for the same program; it is asked once.
    if (!program || std::ranges::find(tried, *program) != tried.end()) continue;
    // Noted before the run, so a program that fails is not run again, and waited for again,
    // through another place.
    tried.push_back(*program);
    auto output = run_status(*program);
    if (!output) continue;
    auto status = parse_tailscale_status(*output);
    if (!status) continue;
    // The first tool that answers decides, running or not.
    if (!status->running) return std::nullopt;
    return status;
  }
  return std::nullopt;
}

DiscoveryInfo discovery_from(const std::vector<InterfaceAddress>& interfaces,
                             std::optional<TailscaleStatus> tailscale,
                             std::optional<std::string> local_host_name) {
  DiscoveryInfo info;
  info.lan_addresses = lan_addresses(interfaces);
  if (tailscale && tailscale->running) {
    info.tailscale_running = true;
    info.tailscale_name = std::move(tailscale->name);
    info.tailscale_addresses = std::move(tailscale->addresses);
  } else {
    // Tunnel interfaces such as "utun4" are not LAN interfaces by name, so every interface is
    // searched. lan_addresses leaves this range out, so no address gets into both lists.
    for (const auto& entry : interfaces) {
      auto address = parse_dotted_quad(entry.address);
      if (address && is_tailscale_range(*address))
        info.tailscale_addresses.push_back(entry.address);
    }
    info.tailscale_running = !info.tailscale_addresses.empty();
  }
  info.local_host_name = std::move(local_host_name);
  return info;
}

DiscoveryInfo collect_discovery() {
  auto interfaces = interface_addresses();
  auto tailscale = running_tailscale();
  return discovery_from(interfaces, std::move(tailscale), bonjour_host_name());
}

boost::asio::awaitable<DiscoveryInfo> current_discovery() {
  auto& clock = tavlo::Clock::get();
  {
    // The lock ends with this block, before the co_await: the coroutine may resume on another
    // thread, and a mutex must be unlocked by the thread that locked it. Callers that find the
    // cache stale at the same time each run a pass, and the last to finish is kept.
    std::lock_guard lock(cache_mutex);
    if (cache && clock.monotonic_now() - cache->stored < kDiscoveryMaxAge) co_return cache->info;
  }
  DiscoveryInfo info = co_await core::run_blocking([]() -> DiscoveryInfo {
    // The empty result of a failed pass is cached like any other, so the next attempt waits until
    // it has aged out.
    try {
      return collect_discovery();
    } catch (const std::exception&) {
      return DiscoveryInfo{};
    }
  });
  std::lock_guard lock(cache_mutex);
  // Stamped after the pass, so the time spent waiting for the tool does not count towards the age.
  cache = CachedDiscovery{info, clock.monotonic_now()};
  co_return info;
}

void forget_discovery_for_testing() {
  std::lock_guard lock(cache_mutex);
  cache.reset();
}

std::vector<Endpoint> discovery_endpoints(const DiscoveryInfo& info) {
  std::vector<Endpoint> endpoints;
  for (const auto& address : info.lan_addresses) endpoints.push_back({address, "lan"});
  if (info.local_host_name) endpoints.push_back({*info.local_host_name, "local"});
  if (info.tailscale_name) endpoints.push_back({*info.tailscale_name, "tailscale"});
  for (const auto& address : info.tailscale_addresses) endpoints.push_back({address, "tailscale"});
  return endpoints;
}

// Needs all 16 bytes, since the groups are cut from 32 digits. For bytes a0 to af, digits 13 to 16
// are "A6A7"; the first is replaced and the group reads "46A7".
std::string mac_id_from(std::string_view random16) {
  std::string digits = tavlo::hex_lower(random16);
  std::ranges::transform(digits, digits.begin(), [](char c) { return char(std::toupper(c)); });
  // 8-4-4-4-12, the third group made to begin with 4 (the 13th digit is not used).
  return digits.substr(0, 8) + "-" + digits.substr(8, 4) + "-4" + digits.substr(13, 3) + "-" +
         digits.substr(16, 4) + "-" + digits.substr(20, 12);
}

std::string ensure_mac_id(state::SettingsStore& store) {
  if (auto stored = state::settings_snapshot(store).mac_id; !stored.empty()) return stored;
  // A failed write is logged by the store; the id stays in memory and is saved with the next
  // change. Two first callers may race: the store keeps whichever id came first.
  (void)state::set_mac_id(store, mac_id_from(tavlo::random_bytes(kMacIdRandomBytes)));
  // Read back rather than returned from the call above, because the store may hold the id of
  // another caller that came first.
  return state::settings_snapshot(store).mac_id;
}

}  // namespace tavlod::discovery
