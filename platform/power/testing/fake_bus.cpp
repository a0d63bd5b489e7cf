/*
 * Starts a throwaway dbus-daemon and runs a scripted service on it, so that code finding its bus
 * through the environment talks to the test instead. The bus must exist first, since the service
 * connects to the address it is given. The service's thread pops each method call, records it
 * under a mutex, asks the answer callback what to reply and sends that. Destroying the service
 * stops and joins the thread.
 */
#include "platform/power/testing/fake_bus.h"

#include <dbus/dbus.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "common/process.h"
#include "tests/support/wait.h"

namespace platform::power::testing {
namespace {

const char* variable(PrivateBus::Kind kind) {
  return kind == PrivateBus::Kind::system ? "DBUS_SYSTEM_BUS_ADDRESS" : "DBUS_SESSION_BUS_ADDRESS";
}

}  // namespace

PrivateBus::PrivateBus(Kind kind) : kind_(kind) {
  if (const char* earlier = std::getenv(variable(kind_))) earlier_ = earlier;
  char pattern[] = "/tmp/tavlo-bus-XXXXXX";
  // Each early return leaves address_ empty and the environment untouched; the destructor still
  // cleans up whatever was made by then.
  if (!::mkdtemp(pattern)) return;
  folder_ = pattern;
  std::string socket = folder_ + "/bus";
  std::string address = "unix:path=" + socket;
  // Both kinds run the daemon with the session configuration; only the variable that publishes the
  // address differs.
  auto pid = tavlo::start_session("/usr/bin/dbus-daemon",
                                  {"--session", "--nofork", "--address=" + address});
  if (!pid.ok()) return;
  pid_ = *pid;
  // The socket appears once the daemon listens.
  if (!tavlo::testing::eventually([&] { return std::filesystem::exists(socket); })) return;
  address_ = address;
  ::setenv(variable(kind_), address_.c_str(), 1);
}

PrivateBus::~PrivateBus() {
  if (earlier_) {
    ::setenv(variable(kind_), earlier_->c_str(), 1);
  } else {
    ::unsetenv(variable(kind_));
  }
  // pid_ stays -1 when no daemon started, and kill(-1) would signal every process this user may
  // signal.
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  std::error_code ignored;
  if (!folder_.empty()) std::filesystem::remove_all(folder_, ignored);
}

FakeService::FakeService(const std::string& address, const std::string& name, Answer answer)
    : answer_(std::move(answer)) {
  std::atomic<bool> named = false;
  thread_ = std::thread([this, address, name, &named] {
    DBusError error;
    dbus_error_init(&error);
    DBusConnection* connection = dbus_connection_open_private(address.c_str(), &error);
    bool owned = connection && dbus_bus_register(connection, &error) &&
                 dbus_bus_request_name(connection, name.c_str(), 0, &error) ==
                     DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER;
    dbus_error_free(&error);
    // Set on failure too, or the constructor would spin forever. It is a local of the constructor,
    // so the thread must not touch it after this.
    named = true;
    if (!owned) {
      if (connection) {
        dbus_connection_close(connection);
        dbus_connection_unref(connection);
      }
      return;
    }
    // The 20 ms timeout bounds how long an idle thread takes to notice stop_, and so how long the
    // destructor's join waits.
    while (!stop_ && dbus_connection_read_write(connection, 20)) {
      while (DBusMessage* message = dbus_connection_pop_message(connection)) {
        if (dbus_message_get_type(message) == DBUS_MESSAGE_TYPE_METHOD_CALL) {
          std::string method =
              std::string(dbus_message_get_interface(message) ? dbus_message_get_interface(message)
                                                              : "") +
              "." + dbus_message_get_member(message);
          std::string call = method;
          dbus_bool_t flag = FALSE;
          DBusMessageIter args;
          if (dbus_message_iter_init(message, &args) &&
              dbus_message_iter_get_arg_type(&args) == DBUS_TYPE_BOOLEAN) {
            dbus_message_iter_get_basic(&args, &flag);
            call += flag ? " true" : " false";
          }
          {
            // Recorded before the reply is sent, so a caller that has its reply finds the call in
            // calls(). The lock ends before answer_ runs, which may therefore call calls() itself.
            std::lock_guard lock(mutex_);
            calls_.push_back(call);
          }
          Reply reply = answer_(method);
          DBusMessage* answer = nullptr;
          if (reply.error) {
            answer = dbus_message_new_error(message, reply.error->c_str(), "refused by the test");
          } else {
            answer = dbus_message_new_method_return(message);
            if (reply.text) {
              const char* text = reply.text->c_str();
              dbus_message_append_args(answer, DBUS_TYPE_STRING, &text, DBUS_TYPE_INVALID);
            }
          }
          dbus_connection_send(connection, answer, nullptr);
          dbus_message_unref(answer);
        }
        dbus_message_unref(message);
      }
    }
    dbus_connection_close(connection);
    dbus_connection_unref(connection);
  });
  while (!named) std::this_thread::yield();
}

FakeService::~FakeService() {
  stop_ = true;
  thread_.join();
}

std::vector<std::string> FakeService::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

}  // namespace platform::power::testing
