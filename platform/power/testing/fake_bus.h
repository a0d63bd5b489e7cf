#pragma once

#include <sys/types.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

// Message buses and services of a test's own, for what the power facility asks of logind and of
// the desktop's session manager.
namespace platform::power::testing {

// A private message bus (dbus-daemon) in a temporary folder, published for this process as the
// system or the session bus while it lives; the earlier address comes back at its end.
class PrivateBus {
 public:
  enum class Kind { system, session };
  explicit PrivateBus(Kind kind);
  ~PrivateBus();
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  // Empty when dbus-daemon did not start.
  const std::string& address() const { return address_; }

 private:
  Kind kind_;
  std::optional<std::string> earlier_;
  std::string folder_;
  std::string address_;
  pid_t pid_ = -1;
};

// A service that owns `name` on the bus at `address` and answers every method call made to it,
// on a thread of its own, until it is destroyed.
class FakeService {
 public:
  struct Reply {
    // A D-Bus error name to answer with; none for a method return.
    std::optional<std::string> error;
    // The one string the method return carries, if any.
    std::optional<std::string> text;
  };
  // Gets "<interface>.<member>" of each call.
  using Answer = std::function<Reply(const std::string& method)>;

  FakeService(const std::string& address, const std::string& name, Answer answer);
  ~FakeService();
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  // The calls answered so far: "<interface>.<member>", and " true" or " false" after it for a
  // first argument that is a boolean.
  std::vector<std::string> calls() const;

 private:
  Answer answer_;
  std::atomic<bool> stop_ = false;
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
  std::thread thread_;
};

}  // namespace platform::power::testing
