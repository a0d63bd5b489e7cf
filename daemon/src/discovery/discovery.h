#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

// How phones find this Mac: the Bonjour advertisement of the daemon's HTTPS port.
namespace tavlod::discovery {

inline constexpr std::string_view kBonjourServiceType = "_tavlo._tcp";

// This machine's host name on the local link, "<host>.local", as mDNS announces it; nothing when
// the system has no host name.
std::optional<std::string> bonjour_host_name();

// The advertisement's TXT record in DNS-SD wire form: the entries id (the Mac id), v ("1"), name
// (the computer name) and host (`bonjour_host_name`, or empty), in that order. An entry is cut to
// the 255 bytes that the wire form allows, on a character boundary.
std::string bonjour_txt_record(std::string_view mac_id, std::string_view computer_name,
                               std::string_view host_name);
// The instance name: the computer name cut to the 63 bytes of a DNS label, on a character
// boundary.
std::string bonjour_instance_name(std::string_view computer_name);

// When the Bonjour thread looks at the names again while registered, and when it tries again
// after a failed registration.
struct BonjourTiming {
  std::chrono::milliseconds name_check{60'000};
  std::chrono::milliseconds retry{30'000};
};

// Starts the detached thread "bonjour" that advertises `port` for the life of the process. Ends
// the process when the thread cannot be created ("bonjour thread: ...").
void start_bonjour(uint16_t port, std::string mac_id);

// The thread's body: registers the service under the computer name, registers again when the
// computer name or the host name changes or the DNS-SD service's connection breaks, and retries
// failed registrations. Returns only once `stop` is requested (tests); `start_bonjour` never
// requests it.
void run_bonjour(uint16_t port, std::string mac_id, const BonjourTiming& timing,
                 std::stop_token stop);

}  // namespace tavlod::discovery
