#pragma once

// A private session bus for tests, and a stand-in for the desktop's notification server on it,
// which answers as a real one does and records what it was asked to show.

#include <sys/types.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/result.h"

struct DBusConnection;

namespace platform::notifications::testing {

// A dbus-daemon of its own, listening on a socket in a temporary folder; ended with the object.
class PrivateSessionBus {
 public:
  PrivateSessionBus() = default;
  ~PrivateSessionBus();
  PrivateSessionBus(const PrivateSessionBus&) = delete;
  PrivateSessionBus& operator=(const PrivateSessionBus&) = delete;

  tavlo::Result<void> start();
  // Ends the bus at once, as a session's end does.
  void stop();
  const std::string& address() const { return address_; }

 private:
  std::string dir_;
  std::string address_;
  pid_t pid_ = -1;
};

// Owns org.freedesktop.Notifications on a bus and answers Notify (with ids from 1),
// GetCapabilities and GetServerInformation on a thread of its own.
class FakeNotificationServer {
 public:
  ~FakeNotificationServer();
  tavlo::Result<void> start(const std::string& address);
  // The summaries of the notifications it was asked to show, in order.
  std::vector<std::string> shown() const;

 private:
  void serve();

  DBusConnection* connection_ = nullptr;
  std::atomic<bool> stop_ = false;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<std::string> shown_;
  unsigned next_id_ = 1;
};

}  // namespace platform::notifications::testing
