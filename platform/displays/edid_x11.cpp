/*
 * Fetches the EDID of an X display's output and turns it into an identity. monitor_edid() first
 * looks in a table that tests can fill, then asks the server. display_identities() opens a
 * connection of its own, passes each monitor through monitor_edid() and read_edid(), and keeps
 * those that give an identity.
 */
#include <xcb/randr.h>
#include <xcb/xcb.h>

#include <mutex>

#include "platform/displays/edid.h"
#include "platform/displays/edid_x11.h"

namespace platform::displays {
namespace {

using x11::Reply;

// The EDID's base block, in 32-bit words.
constexpr uint32_t kEdidWords = 32;

std::mutex& testingMutex() {
  static std::mutex mutex;
  return mutex;
}
// Callers hold testingMutex() while they use the reference. An empty optional means that no table
// is set.
std::optional<std::map<uint32_t, std::string>>& testingEdids() {
  static std::optional<std::map<uint32_t, std::string>> edids;
  return edids;
}

// The length is counted in 32-bit words, so 32 asks for 128 bytes and leaves extension blocks out.
// An EDID is a list of bytes; a property of another format, or none at all, gives an empty string.
std::string outputEdid(xcb_connection_t* c, xcb_atom_t edid, uint32_t output) {
  Reply<xcb_randr_get_output_property_reply_t> reply(xcb_randr_get_output_property_reply(
      c, xcb_randr_get_output_property(c, output, edid, XCB_ATOM_ANY, 0, kEdidWords, 0, 0),
      nullptr));
  if (!reply || reply->format != 8) return "";
  auto* data = reinterpret_cast<const char*>(xcb_randr_get_output_property_data(reply.get()));
  return std::string(data, std::size_t(xcb_randr_get_output_property_data_length(reply.get())));
}

}  // namespace

std::string monitor_edid(xcb_connection_t* connection, xcb_atom_t edid, bool randr,
                         const x11::Monitor& monitor) {
  {
    std::lock_guard lock(testingMutex());
    if (auto& given = testingEdids()) {
      // An id missing from the table falls through to the server. The string is copied while the
      // lock is held.
      if (auto found = given->find(monitor.id); found != given->end()) return found->second;
    }
  }
  // A monitor made of an output is known by that output; only an output has an EDID.
  if (!randr || edid == XCB_ATOM_NONE || monitor.name == XCB_ATOM_NONE ||
      monitor.id == monitor.name) {
    return "";
  }
  return outputEdid(connection, edid, monitor.id);
}

std::map<uint32_t, EdidIdentity> display_identities() {
  std::map<uint32_t, EdidIdentity> identities;
  int number = 0;
  auto connection = x11::open_display("", &number);
  if (!connection) return identities;
  xcb_connection_t* c = connection.get();
  xcb_screen_t* screen = x11::screen_at(c, number);
  if (!screen) return identities;
  bool randr = x11::randr_monitors(c);
  xcb_atom_t edid = x11::intern(c, "EDID");
  for (const auto& monitor : x11::monitors(c, screen, randr)) {
    if (auto identity = read_edid(monitor_edid(c, edid, randr, monitor))) {
      identities.emplace(monitor.id, std::move(*identity));
    }
  }
  return identities;
}

void set_edids_for_testing(std::optional<std::map<uint32_t, std::string>> edids) {
  std::lock_guard lock(testingMutex());
  testingEdids() = std::move(edids);
}

}  // namespace platform::displays
