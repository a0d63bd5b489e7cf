// The idle inhibitor of systemd-logind: Manager.Inhibit("idle", ..., "block") hands back a file
// descriptor, and the machine stays out of idle sleep for as long as some process holds it open.

#include <dbus/dbus.h>
#include <unistd.h>

#include <map>
#include <mutex>

#include "common/encoding.h"
#include "platform/power/bus.h"
#include "platform/power/power.h"

namespace platform::power {
namespace {

constexpr const char* kLogindName = "org.freedesktop.login1";
constexpr const char* kLogindPath = "/org/freedesktop/login1";

// Maps the identifiers given to callers to open inhibitor descriptors. An entry in `held_` owns
// its descriptor until `release` takes it out and closes it. The mutex guards the map and the
// counter, not the bus traffic.
class LogindAssertions : public PowerAssertions {
 public:
  tavlo::Result<uint32_t> prevent_idle_sleep(const std::string& name) override {
    // libdbus aborts on strings that are not UTF-8.
    if (!tavlo::is_valid_utf8(name))
      return tavlo::Error{"assertion name is not UTF-8", kGeneralError};
    // A fresh connection for each assertion, closed on return. The inhibitor survives that, since
    // it hangs on the descriptor and not on the connection.
    Bus bus(DBUS_BUS_SYSTEM);
    if (!bus.get()) return tavlo::Error{bus.problem(), kGeneralError};
    DBusMessage* request = dbus_message_new_method_call(
        kLogindName, kLogindPath, "org.freedesktop.login1.Manager", "Inhibit");
    if (!request) return tavlo::Error{"out of memory", kGeneralError};
    const char* what = "idle";
    const char* who = "Tavlo";
    const char* why = name.c_str();
    const char* mode = "block";
    if (!dbus_message_append_args(request, DBUS_TYPE_STRING, &what, DBUS_TYPE_STRING, &who,
                                  DBUS_TYPE_STRING, &why, DBUS_TYPE_STRING, &mode,
                                  DBUS_TYPE_INVALID)) {
      dbus_message_unref(request);
      return tavlo::Error{"out of memory", kGeneralError};
    }
    std::string problem;
    // Waits for up to the call limit, before the mutex is taken, so a slow logind does not hold up
    // `release` or `held_count`.
    DBusMessage* reply = bus.call(request, problem);
    if (!reply) return tavlo::Error{problem, kGeneralError};
    DBusError error;
    dbus_error_init(&error);
    int fd = -1;
    // libdbus hands out a duplicate of the descriptor that the caller must close, so it stays open
    // after the reply is dropped.
    bool got = dbus_message_get_args(reply, &error, DBUS_TYPE_UNIX_FD, &fd, DBUS_TYPE_INVALID);
    dbus_message_unref(reply);
    if (!got) return tavlo::Error{take_message(error), kGeneralError};

    std::lock_guard lock(mutex_);
    // Identifiers start at 1 and count up: the first two assertions get 1 and 2, and releasing 1
    // does not make it the next one.
    uint32_t id = next_id_++;
    held_[id] = fd;
    return id;
  }

  void release(uint32_t id) override {
    int fd = -1;
    {
      // The entry leaves the map under the lock, so of two threads releasing the same identifier
      // only one gets the descriptor and closes it. The close itself needs no lock.
      std::lock_guard lock(mutex_);
      auto it = held_.find(id);
      if (it == held_.end()) return;
      fd = it->second;
      held_.erase(it);
    }
    ::close(fd);
  }

  std::size_t held_count() const override {
    std::lock_guard lock(mutex_);
    return held_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::map<uint32_t, int> held_;  // identifier -> the inhibitor's descriptor
  uint32_t next_id_ = 1;
};

}  // namespace

bool logind_answers() {
  Bus bus(DBUS_BUS_SYSTEM);
  if (!bus.get()) return false;
  DBusMessage* ping =
      dbus_message_new_method_call(kLogindName, kLogindPath, DBUS_INTERFACE_PEER, "Ping");
  if (!ping) return false;
  std::string problem;
  // Any error reply counts as no answer, and its text is dropped.
  DBusMessage* reply = bus.call(ping, problem);
  if (!reply) return false;
  dbus_message_unref(reply);
  return true;
}

std::unique_ptr<PowerAssertions> create_logind() {
  // Asked once, here: a logind that goes away later shows up as a failed `prevent_idle_sleep`, not
  // as a change of backend.
  if (!logind_answers()) return nullptr;
  return std::make_unique<LogindAssertions>();
}

}  // namespace platform::power
