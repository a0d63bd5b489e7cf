/*
 * Runs a dbus-daemon as a child process and answers notification calls on a bus from a background
 * thread. The bus writes its configuration into a new temporary folder, forks the daemon and reads
 * the address it prints into a pipe; a client can connect only once that address is there. After
 * the server has connected and taken its name, serve() handles the traffic while other threads
 * read the recorded summaries through a mutex.
 */
#include "platform/notifications/testing/session_bus.h"

#include <dbus/dbus.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace platform::notifications::testing {

// The daemon goes before the folder, because its socket and configuration live there. An empty
// dir_ means that start() never made a folder.
PrivateSessionBus::~PrivateSessionBus() {
  stop();
  if (!dir_.empty()) {
    // With an error_code, a file system error is dropped instead of thrown out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

tavlo::Result<void> PrivateSessionBus::start() {
  // mkdtemp writes the final name over the X's, so this must be a writable array.
  char pattern[] = "/tmp/tavlo-bus-XXXXXX";
  if (!::mkdtemp(pattern)) return tavlo::Error{"can't make a folder for the bus"};
  dir_ = pattern;
  // The temporary stream closes at the end of this statement, so the file is written out before
  // the daemon is forked to read it.
  std::ofstream(dir_ + "/bus.conf")
      << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
         " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
         "<busconfig><type>session</type><listen>unix:path="
      << dir_
      << "/bus</listen><auth>EXTERNAL</auth>"
         "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
         "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
  int out[2];
  if (::pipe(out) != 0) return tavlo::Error{"pipe failed"};
  pid_ = ::fork();
  if (pid_ < 0) return tavlo::Error{"fork failed"};
  // The child becomes the daemon, with its standard output on the pipe. _exit is reached only when
  // exec fails, and skips the exit handlers copied from the parent.
  if (pid_ == 0) {
    ::dup2(out[1], 1);
    std::string config = "--config-file=" + dir_ + "/bus.conf";
    ::execlp("dbus-daemon", "dbus-daemon", config.c_str(), "--nofork", "--nopidfile",
             "--print-address=1", nullptr);
    ::_exit(127);
  }
  ::close(out[1]);
  // The parent's write end had to be closed first: otherwise a child that fails to exec would
  // never bring the end of file, and this loop would wait forever. The newline ends the address
  // and is not kept.
  char c;
  while (::read(out[0], &c, 1) == 1 && c != '\n') address_ += c;
  ::close(out[0]);
  if (address_.empty()) return tavlo::Error{"dbus-daemon did not start"};
  return {};
}

void PrivateSessionBus::stop() {
  // Lets the destructor follow an explicit stop(). It also keeps -1 away from kill(), where it
  // would mean every process we may signal.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

// The thread is joined before the connection is closed, because serve() uses it until it returns.
// It isn't joinable when start() failed or never ran.
FakeNotificationServer::~FakeNotificationServer() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  if (connection_) {
    // libdbus wants a private connection closed before its last reference is dropped.
    dbus_connection_close(connection_);
    dbus_connection_unref(connection_);
  }
}

tavlo::Result<void> FakeNotificationServer::start(const std::string& address) {
  dbus_threads_init_default();
  DBusError error;
  dbus_error_init(&error);
  connection_ = dbus_connection_open_private(address.c_str(), &error);
  // Stops at the first step that fails. The connection stays in connection_ even then, for the
  // destructor to close.
  if (!connection_ || !dbus_bus_register(connection_, &error) ||
      dbus_bus_request_name(connection_, "org.freedesktop.Notifications",
                            DBUS_NAME_FLAG_DO_NOT_QUEUE,
                            &error) != DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER) {
    // A name owned by someone else comes back as a reply code, not as a DBusError, so there is no
    // message to pass on.
    std::string message = error.message ? error.message : "the name is taken";
    dbus_error_free(&error);
    return tavlo::Error{message};
  }
  // Losing the bus must not end the test process; serve() just leaves its loop.
  dbus_connection_set_exit_on_disconnect(connection_, FALSE);
  thread_ = std::thread([this] { serve(); });
  return {};
}

std::vector<std::string> FakeNotificationServer::shown() const {
  std::lock_guard lock(mutex_);
  return shown_;
}

void FakeNotificationServer::serve() {
  constexpr const char* kInterface = "org.freedesktop.Notifications";
  // Waits up to 50 ms for traffic, so stop_ is noticed soon even on a quiet bus. The call returns
  // false once the connection is lost.
  while (!stop_ && dbus_connection_read_write(connection_, 50)) {
    // One read can bring in several messages, so the queue is emptied before waiting again.
    while (DBusMessage* message = dbus_connection_pop_message(connection_)) {
      DBusMessage* reply = nullptr;
      if (dbus_message_is_method_call(message, kInterface, "Notify")) {
        const char *app = "", *icon = "", *summary = "", *body = "";
        dbus_uint32_t replaces = 0;
        dbus_message_get_args(message, nullptr, DBUS_TYPE_STRING, &app, DBUS_TYPE_UINT32, &replaces,
                              DBUS_TYPE_STRING, &icon, DBUS_TYPE_STRING, &summary, DBUS_TYPE_STRING,
                              &body, DBUS_TYPE_INVALID);
        dbus_uint32_t id = 0;
        {
          std::lock_guard lock(mutex_);
          // Copies the text, which belongs to the message and goes with it.
          shown_.push_back(summary);
          id = next_id_++;
        }
        reply = dbus_message_new_method_return(message);
        dbus_message_append_args(reply, DBUS_TYPE_UINT32, &id, DBUS_TYPE_INVALID);
      } else if (dbus_message_is_method_call(message, kInterface, "GetCapabilities")) {
        const char* capability = "body";
        // libdbus takes an array as the address of a pointer to its first element, hence the extra
        // level.
        const char** capabilities = &capability;
        reply = dbus_message_new_method_return(message);
        dbus_message_append_args(reply, DBUS_TYPE_ARRAY, DBUS_TYPE_STRING, &capabilities, 1,
                                 DBUS_TYPE_INVALID);
      } else if (dbus_message_is_method_call(message, kInterface, "GetServerInformation")) {
        const char *name = "fake", *vendor = "tests", *version = "1", *protocol = "1.2";
        reply = dbus_message_new_method_return(message);
        dbus_message_append_args(reply, DBUS_TYPE_STRING, &name, DBUS_TYPE_STRING, &vendor,
                                 DBUS_TYPE_STRING, &version, DBUS_TYPE_STRING, &protocol,
                                 DBUS_TYPE_INVALID);
      } else if (dbus_message_get_type(message) == DBUS_MESSAGE_TYPE_METHOD_CALL) {
        // An unknown call gets an error at once, so its caller needn't wait for a timeout. Signals
        // and replies get no answer.
        reply = dbus_message_new_error(message, DBUS_ERROR_UNKNOWN_METHOD, "not here");
      }
      if (reply) {
        // Sending takes its own reference, so ours is dropped right after.
        dbus_connection_send(connection_, reply, nullptr);
        dbus_message_unref(reply);
      }
      dbus_message_unref(message);
    }
  }
}

}  // namespace platform::notifications::testing
