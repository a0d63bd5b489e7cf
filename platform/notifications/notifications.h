#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/result.h"

struct DBusMessage;

// The notifications programs in the user's session post to the desktop, in place of the Mac's
// notification service: every org.freedesktop.Notifications.Notify call on the session bus,
// watched as a bus monitor, so that whichever notification server the desktop runs still gets
// and shows them.
namespace platform::notifications {

// One notification as the posting program gave it.
struct Posted {
  // The program's name for itself (app_name), as given; may be empty.
  std::string app;
  // The program's desktop-file id (the "desktop-entry" hint), when it gave one.
  std::string desktop_entry;
  std::string title;  // the summary
  std::string body;
  std::chrono::system_clock::time_point time;
};

// Each text of a notification is cut to this many bytes (on a character boundary).
inline constexpr std::size_t kTextLimit = 16 * 1024;

// The Notify call in `message`, posted at `time`; nothing for any other message or one whose
// arguments are not those of Notify.
std::optional<Posted> decode_notify(DBusMessage* message,
                                    std::chrono::system_clock::time_point time);

// The session bus's address: DBUS_SESSION_BUS_ADDRESS, else the user bus at
// $XDG_RUNTIME_DIR/bus; nothing when neither is there. A session without one is never started
// on the way (no autolaunch).
std::optional<std::string> session_bus_address();

// Watches one bus for Notify calls on a thread of its own, which blocks in poll() on the bus
// connection for the life of the monitor: the bus pushes monitored messages at any time, and a
// monitor connection may never send, so it can share no dispatch loop. `on_posted` runs on that
// thread, one notification at a time. Stopping (the destructor) joins the thread.
class BusMonitor {
 public:
  using OnPosted = std::function<void(Posted)>;
  // The bus went away, with why; called once on the monitor's thread, after which nothing more
  // is posted.
  using OnEnded = std::function<void(std::string)>;

  // Connects to the bus at `address` and becomes a monitor of Notify calls; fails with the bus's
  // reason (no bus there, monitoring refused).
  static tavlo::Result<std::unique_ptr<BusMonitor>> start(const std::string& address,
                                                          OnPosted on_posted,
                                                          OnEnded on_ended = nullptr);
  virtual ~BusMonitor() = default;
};

}  // namespace platform::notifications
