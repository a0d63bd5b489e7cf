#pragma once

#include <dbus/dbus.h>

#include <string>

// A private connection to the system or the session message bus, for the power facility's
// blocking calls. Internal to platform/power.
namespace platform::power {

class Bus {
 public:
  // The limit of each call.
  static constexpr int kCallTimeoutMs = 5000;

  explicit Bus(DBusBusType type);
  ~Bus();
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;

  // Null when the bus could not be reached; `problem()` says why.
  DBusConnection* get() const { return connection_; }
  const std::string& problem() const { return problem_; }

  // Sends `message` (consumed) and waits for the reply; nullptr on failure, with the error's
  // message in `problem` and its name in `error_name`.
  DBusMessage* call(DBusMessage* message, std::string& problem, std::string* error_name = nullptr);

 private:
  DBusConnection* connection_ = nullptr;
  std::string problem_;
};

// The message of `error`, which is freed.
std::string take_message(DBusError& error);

// Whether a failed call's error name says nobody owns the name it went to (so another service may
// be tried), rather than that the service answered with a refusal.
bool nobody_there(const std::string& error_name);

}  // namespace platform::power
