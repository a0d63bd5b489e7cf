#pragma once

#include <sys/types.h>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

// Services that tests start for themselves, inside the test's own network namespace.
namespace tavlo::test_services {

// Whether this process runs in a network namespace other than that of process 1. Daemons that
// announce themselves on the network may only ever be started when this holds.
bool in_private_network_namespace();

// A private D-Bus system bus and an avahi-daemon attached to it, bound to the loopback interface
// of the test's private network namespace. The bus address is published to this process (and the
// programs it starts) through DBUS_SYSTEM_BUS_ADDRESS, which is where the DNS-SD library and
// avahi's tools look. Everything started is stopped when the object goes.
class PrivateAvahi {
 public:
  PrivateAvahi();
  ~PrivateAvahi();
  PrivateAvahi(const PrivateAvahi&) = delete;
  PrivateAvahi& operator=(const PrivateAvahi&) = delete;

  // Starts the bus. Refuses outside a private network namespace.
  Result<void> start_bus();
  // Starts avahi-daemon (after `start_bus`) and waits until it serves.
  Result<void> start_avahi();
  // Stops avahi-daemon and waits for it to end.
  void stop_avahi();

  // One resolved service as avahi-browse reports it.
  struct Service {
    std::string name;
    std::string host;
    uint16_t port = 0;
    std::vector<std::string> txt;  // in the order of the record on the wire
  };
  // The services of `type` that are resolvable now (`avahi-browse -rpt`).
  std::vector<Service> browse(std::string_view type) const;
  // Browses until `done` holds for the result or `limit` passes; returns the last result.
  std::vector<Service> browse_until(std::string_view type,
                                    const std::function<bool(const std::vector<Service>&)>& done,
                                    std::chrono::milliseconds limit) const;

  // Advertises `service` as another program on this machine would (`avahi-publish -s`), its TXT
  // entries in order, until `unpublish` or the end of the object. Returns at once: a browse
  // finds the service once avahi has announced it.
  Result<void> publish(std::string_view type, const Service& service);
  // Withdraws every service `publish` advertised.
  void unpublish();

  // What avahi-daemon wrote to its standard error so far.
  std::string avahi_log() const;

 private:
  std::string dir_;
  pid_t bus_pid_ = -1;
  pid_t avahi_pid_ = -1;
  std::vector<pid_t> publishers_;
};

// Decodes avahi-browse's parseable escapes: "\DDD" (a byte in decimal) and "\c" (the character c).
std::string unescape_browse_text(std::string_view text);

}  // namespace tavlo::test_services
