/*
 * Asks logind over the system bus to restart or power off, and asks desktop services over the
 * session bus to show their dialogs. Both logind functions build a request and pass it to
 * `call_logind`, which opens a connection for that one call and sorts failures. A service that is
 * absent gives `kNothingOffersIt`; one that answers with an error gives a plain error with its
 * text. `may_shut_down` is only a question, and `shut_down` does not ask it first.
 */
#include "platform/power/shutdown.h"

#include <dbus/dbus.h>

#include <string>

#include "platform/power/bus.h"

namespace platform::power {
namespace {

constexpr const char* kLogindName = "org.freedesktop.login1";
constexpr const char* kLogindPath = "/org/freedesktop/login1";
constexpr const char* kLogindManager = "org.freedesktop.login1.Manager";

const char* verb(Shutdown kind) {
  return kind == Shutdown::restart ? "restart" : "shut down";
}
// The same with the Mac as its object.
const char* verb_it(Shutdown kind) {
  return kind == Shutdown::restart ? "restart it" : "shut it down";
}

tavlo::Error nothing_offers(const std::string& what) {
  return tavlo::Error{what, kNothingOffersIt};
}

// Sends `request` (consumed) to logind and hands back the reply; nullptr on failure, with
// `failure` set.
DBusMessage* call_logind(DBusMessage* request, tavlo::Error& failure, Shutdown kind) {
  Bus bus(DBUS_BUS_SYSTEM);
  if (!bus.get()) {
    // `Bus::call` would have consumed the request; on this path it is never reached, so the
    // request is dropped here.
    dbus_message_unref(request);
    failure = nothing_offers(std::string("nothing on this Mac can ") + verb_it(kind));
    return nullptr;
  }
  std::string problem, name;
  DBusMessage* reply = bus.call(request, problem, &name);
  if (!reply) {
    // An unowned name is worded like an unreachable bus. Other errors keep the reason: a denied
    // restart reads "couldn't restart this Mac: " and then the service's text.
    failure = nobody_there(name)
                  ? nothing_offers(std::string("nothing on this Mac can ") + verb_it(kind))
                  : tavlo::Error{std::string("couldn't ") + verb(kind) + " this Mac: " + problem};
  }
  return reply;
}

}  // namespace

tavlo::Result<void> may_shut_down(Shutdown kind) {
  const char* member = kind == Shutdown::restart ? "CanReboot" : "CanPowerOff";
  DBusMessage* request =
      dbus_message_new_method_call(kLogindName, kLogindPath, kLogindManager, member);
  if (!request) return tavlo::Error{"out of memory"};
  tavlo::Error failure;
  DBusMessage* reply = call_logind(request, failure, kind);
  if (!reply) return failure;
  const char* answer = "";
  DBusError error;
  dbus_error_init(&error);
  bool read = dbus_message_get_args(reply, &error, DBUS_TYPE_STRING, &answer, DBUS_TYPE_INVALID);
  // `answer` points into the reply, so it is copied before the reply is released. The release
  // comes before the check of `read` so that both outcomes free the reply.
  std::string said = read ? answer : "";
  dbus_message_unref(reply);
  if (!read) return tavlo::Error{take_message(error)};
  if (said == "yes") return {};
  // "challenge": only with a password typed at the Mac; "no" and "na": not for this user, or not
  // on this machine at all.
  if (said == "challenge")
    return tavlo::Error{std::string("this Mac wants a password at its screen to ") + verb(kind)};
  // Also taken for any answer not named above, so an unfamiliar one counts as a refusal.
  return tavlo::Error{std::string("this Mac doesn't let Tavlo ") + verb_it(kind)};
}

tavlo::Result<void> shut_down(Shutdown kind) {
  const char* member = kind == Shutdown::restart ? "Reboot" : "PowerOff";
  DBusMessage* request =
      dbus_message_new_method_call(kLogindName, kLogindPath, kLogindManager, member);
  if (!request) return tavlo::Error{"out of memory"};
  // False tells logind to fail rather than have the user asked to authenticate.
  dbus_bool_t interactive = FALSE;
  if (!dbus_message_append_args(request, DBUS_TYPE_BOOLEAN, &interactive, DBUS_TYPE_INVALID)) {
    dbus_message_unref(request);
    return tavlo::Error{"out of memory"};
  }
  tavlo::Error failure;
  DBusMessage* reply = call_logind(request, failure, kind);
  if (!reply) return failure;
  // The reply carries nothing to read; its arrival means that logind accepted the request.
  dbus_message_unref(reply);
  return {};
}

tavlo::Result<void> show_shutdown_dialog(Shutdown kind) {
  bool restart = kind == Shutdown::restart;
  struct Dialog {
    const char* name;
    const char* path;
    const char* interface;
    const char* member;
  };
  // Tried in this order, and the first service that answers settles the result.
  const Dialog dialogs[] = {
      {"org.gnome.SessionManager", "/org/gnome/SessionManager", "org.gnome.SessionManager",
       restart ? "Reboot" : "Shutdown"},
      {"org.kde.LogoutPrompt", "/LogoutPrompt", "org.kde.LogoutPrompt",
       restart ? "promptReboot" : "promptShutDown"},
  };
  std::string none =
      std::string("this Mac has no ") + (restart ? "restart" : "shut-down") + " dialog to show";
  // One connection serves all the attempts. Without a session bus the answer is the same as when
  // no dialog service is found.
  Bus bus(DBUS_BUS_SESSION);
  if (!bus.get()) return nothing_offers(none);
  for (const auto& dialog : dialogs) {
    DBusMessage* request =
        dbus_message_new_method_call(dialog.name, dialog.path, dialog.interface, dialog.member);
    if (!request) return tavlo::Error{"out of memory"};
    std::string problem, name;
    DBusMessage* reply = bus.call(request, problem, &name);
    if (reply) {
      dbus_message_unref(reply);
      return {};
    }
    // Only an unowned name leads on to the next entry. A service that is there but fails ends the
    // search, so its refusal is reported and no second desktop's dialog appears.
    if (!nobody_there(name)) {
      return tavlo::Error{std::string("the ") + (restart ? "restart" : "shut-down") +
                          " dialog couldn't be shown: " + problem};
    }
  }
  return nothing_offers(none);
}

}  // namespace platform::power
