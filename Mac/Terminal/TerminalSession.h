#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "Mac/Terminal/TerminalProtocol.h"

namespace tavlo {

// One peer connection of the terminal server, as the sessions see it. Every member is called on
// the terminal queue only.
class TerminalConnection {
 public:
  virtual ~TerminalConnection() = default;

  // Queues one frame; nothing once the connection is closed.
  virtual void send(TermMessage type, std::string_view payload) = 0;
  // Compact JSON; an object that cannot be written goes out as an empty payload.
  void sendJSON(TermMessage type, const nlohmann::json& payload);
  // Sends type 7 and closes: after an error the connection never stays open.
  void sendError(const TermError& error);
  // Another connection attached to this one's session.
  void takenOver() { sendError(kTermTaken); }

  virtual bool isClosed() const = 0;
  // Final: detaches the connection from its session and ends the stream once queued frames are out.
  virtual void close() = 0;

  // Flow control for output: while the peer is behind by more than a few megabytes, a session
  // stops reading its terminal, and `onDrained` runs (once) when the peer has caught up.
  virtual bool isCongested() const = 0;
  virtual void whenDrained(std::function<void()> onDrained) = 0;
};

class TerminalSession;

// What a session needs of the server that holds it.
class TerminalSessionHost {
 public:
  virtual ~TerminalSessionHost() = default;
  // A session was attached or detached: the count of terminals in use may have changed.
  virtual void changed() = 0;
  // The session's terminal is gone; the server drops it from its table (when the table still holds
  // that very session under its id).
  virtual void ended(const TerminalSession& session) = 0;
};

// The operations every terminal session offers the server, whatever runs it (a local
// pseudo-terminal, a tmux window or a Vaz block). A connection holds its session
// strongly; a session holds its client weakly.
class TerminalSession {
 public:
  virtual ~TerminalSession() = default;

  // The key in the server's table; never changes. Local shells have 8 lower-case hexadecimal
  // characters, tmux ids start with "tmux:", Vaz ids with "block:".
  virtual const std::string& id() const = 0;
  virtual std::chrono::system_clock::time_point created() const = 0;
  virtual std::shared_ptr<TerminalConnection> client() const = 0;
  virtual std::string title() const = 0;
  virtual std::string cwd() const = 0;
  // Whether the terminal answers the emulator's queries itself (sent as "answers" in type 31).
  virtual bool answersQueries() const = 0;

  // Makes `connection` the client; a previous client is taken over. The session's recent screen
  // content reaches the new client as type 40.
  virtual void attach(const std::shared_ptr<TerminalConnection>& connection) = 0;
  // When `connection` is the client, the session is left without one.
  virtual void detach(const TerminalConnection& connection) = 0;
  virtual void write(std::string_view bytes) = 0;
  virtual void resize(int cols, int rows) = 0;
  // Ends the terminal; the end is reported later through type 35 and the host's `ended`.
  virtual void terminate(const std::optional<std::string>& window) = 0;
};

}  // namespace tavlo
