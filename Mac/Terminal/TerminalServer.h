#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/loopback.h"

namespace tavlo {

// The app's terminal service: listens on 127.0.0.1:8782 for the daemon's terminal bridge, admits
// connections that bring the access code, and keeps every terminal alive on this Mac in one table
// (at most eight), so that a phone can open, list, re-attach to, take over and close them.
// The listener, the tables, every connection and every session live on one serial queue of the
// server's (the terminal queue, a strand of the runtime's interactive context); the public members
// below may be called from any thread.
class TerminalServer {
 public:
  struct Options {
    uint16_t port = loopback::kTerminalPort;
    // The code a connection's first frame must carry; AccessCode::value() when not given.
    std::function<std::string()> accessCode;
  };

  static constexpr std::size_t kMaxSessions = 8;

  // The app's one server, made on first use and kept for the life of the process.
  static TerminalServer& shared();

  explicit TerminalServer(Options options);
  // Ends every terminal and connection, and returns once the last terminal is gone; a server
  // other than shared() goes away this way.
  ~TerminalServer();
  TerminalServer(const TerminalServer&) = delete;
  TerminalServer& operator=(const TerminalServer&) = delete;

  // Starts listening, unless the server already listens. Returns once the attempt is made.
  void start();

  // While remote access is paused, no terminal opens; pausing sends "paused" to every connection
  // attached to a terminal and closes it, while the terminals themselves live on.
  void setPaused(bool paused);
  // The pause's work on its own: detaches every attached connection with "paused".
  void detachAll();

  // Told the number of terminals that have a phone attached, whenever it may have changed. Called
  // on the terminal queue: the app model moves it to its own.
  void setOnChange(std::function<void(int)> onChange);

 private:
  class Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace tavlo
