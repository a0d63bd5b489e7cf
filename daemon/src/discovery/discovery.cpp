#include "daemon/src/discovery/discovery.h"

#include <poll.h>
#include <unistd.h>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "common/encoding.h"
#include "daemon/src/core/log.h"
#include "daemon/src/core/runtime.h"
#include "platform/dnssd/dnssd.h"
#include "platform/sysinfo/sysinfo.h"

namespace tavlod::discovery {
namespace {

constexpr std::string_view kTarget = "tavlod::discovery";
// The TXT record's version of what it carries.
constexpr std::string_view kTxtVersion = "1";
// One TXT entry (key, "=", value) is at most this long, a DNS label at most 63 bytes.
constexpr std::size_t kMaxTxtEntry = 255;
constexpr std::size_t kMaxInstanceName = 63;
// Without a computer name the Mac is advertised under this one.
constexpr std::string_view kDefaultComputerName = "Mac";

// The names a registration was made with; a change of either means registering again.
struct Names {
  std::string computer;
  std::string host;  // empty without a host name

  bool operator==(const Names&) const = default;
};

Names read_names() {
  Names names;
  names.computer = platform::sysinfo::read_machine_info().computer_name;
  if (names.computer.empty()) names.computer = kDefaultComputerName;
  names.host = bonjour_host_name().value_or("");
  return names;
}

void on_register_reply(platform::dnssd::ErrorCode error, std::string_view registered_name) {
  if (error != 0) {
    core::log::warn(kTarget, "Bonjour registration failed: {}", error);
  } else {
    core::log::info(kTarget, "advertising {} as \"{}\"", kBonjourServiceType,
                    tavlo::utf8_lossy(registered_name));
  }
}

// Registers the advertisement; nothing when no registration is in place. A failure is logged
// when it differs from `reported`, the last one logged since the last success: the thread tries
// again every half minute, and a machine without Avahi would fill the log with the same line.
std::unique_ptr<platform::dnssd::Registration> register_bonjour(
    uint16_t port, const std::string& mac_id, const Names& names,
    std::optional<platform::dnssd::ErrorCode>& reported) {
  std::string txt = bonjour_txt_record(mac_id, names.computer, names.host);
  std::string instance = bonjour_instance_name(names.computer);
  // A DNS-SD name is a C string: a NUL would register another name than the computer's.
  if (instance.find('\0') != std::string::npos) return nullptr;
  auto result = platform::dnssd::register_service(instance, kBonjourServiceType, port, txt,
                                                  on_register_reply);
  if (auto* error = std::get_if<platform::dnssd::ErrorCode>(&result)) {
    if (reported != *error) {
      core::log::warn(kTarget, "Bonjour: can't advertise this Mac: {}; trying again until it can",
                      platform::dnssd::describe(*error));
      reported = *error;
    }
    return nullptr;
  }
  reported.reset();
  return std::move(std::get<0>(result));
}

// Sleeps for `duration` (whatever signals arrive) unless `stop` is requested first; false when it
// was.
bool sleep_for(std::chrono::milliseconds duration, const std::stop_token& stop) {
  std::mutex mutex;
  std::condition_variable_any wake;
  std::unique_lock lock(mutex);
  wake.wait_for(lock, stop, duration, [] { return false; });
  return !stop.stop_requested();
}

}  // namespace

std::optional<std::string> bonjour_host_name() {
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) != 0) return std::nullopt;
  // mDNS announces the first label of the host name in the domain "local".
  std::string_view label(host);
  label = label.substr(0, label.find('.'));
  if (label.empty()) return std::nullopt;
  return tavlo::utf8_lossy(label) + ".local";
}

std::string bonjour_txt_record(std::string_view mac_id, std::string_view computer_name,
                               std::string_view host_name) {
  std::vector<std::pair<std::string, std::string>> entries;
  auto add = [&](std::string key, std::string_view value) {
    std::size_t room = kMaxTxtEntry - key.size() - 1;
    entries.emplace_back(std::move(key), tavlo::utf8_prefix(value, room));
  };
  add("id", mac_id);
  add("v", kTxtVersion);
  add("name", computer_name);
  add("host", host_name);
  return platform::dnssd::txt_record(entries);
}

std::string bonjour_instance_name(std::string_view computer_name) {
  return std::string(tavlo::utf8_prefix(computer_name, kMaxInstanceName));
}

void start_bonjour(uint16_t port, std::string mac_id) {
  core::start_named_thread("bonjour", "bonjour thread", [port, mac_id = std::move(mac_id)] {
    run_bonjour(port, mac_id, BonjourTiming{}, std::stop_token());
  });
}

void run_bonjour(uint16_t port, std::string mac_id, const BonjourTiming& timing,
                 std::stop_token stop) {
  Names names = read_names();
  std::optional<platform::dnssd::ErrorCode> reported;
  auto registration = register_bonjour(port, mac_id, names, reported);
  while (!stop.stop_requested()) {
    if (!registration) {
      if (!sleep_for(timing.retry, stop)) return;
      registration = register_bonjour(port, mac_id, names, reported);
      continue;
    }
    pollfd readable{registration->socket_fd(), POLLIN, 0};
    if (::poll(&readable, 1, static_cast<int>(timing.name_check.count())) > 0 &&
        registration->process_result() != 0) {
      // The connection to the DNS-SD service broke and took the registration with it.
      registration.reset();
      registration = register_bonjour(port, mac_id, names, reported);
      continue;
    }
    Names current = read_names();
    if (current != names) {
      core::log::info(kTarget, "Mac renamed to \"{}\"; updating Bonjour", current.computer);
      registration.reset();
      names = std::move(current);
      registration = register_bonjour(port, mac_id, names, reported);
    }
  }
}

}  // namespace tavlod::discovery
