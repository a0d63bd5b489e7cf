#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <nlohmann/json_fwd.hpp>

#include "Mac/Terminal/BackendChoice.h"
#include "Mac/Terminal/TerminalProtocol.h"
#include "Mac/Terminal/TerminalSession.h"

namespace tavlo {

// What a provider needs of the server that holds its terminals: the host of every session it
// makes, the queue they live on, and the server's own table for lists.
class TerminalHost : public TerminalSessionHost {
 public:
  // The terminal queue: sessions live there and providers report there. Any thread may ask.
  virtual boost::asio::any_io_executor terminalQueue() const = 0;
  // The terminals open here, oldest first, each {"id", "title", "cwd", "created", "attached"}.
  virtual nlohmann::json entries() const = 0;
};

// One kind of terminal the server can hand a phone (one TerminalBackend other than automatic):
// how its terminals are opened, listed and closed, and how their ids are told apart. The server
// keeps the protocol, the admission and the table; a provider only makes sessions and answers.
// Providers hold no state. Every member is called on the terminal queue and reports there; work
// that may block runs on the blocking pool.
class TerminalProvider {
 public:
  // The terminal made or reopened (not yet in the server's table), or nothing. With a session,
  // `reattached` says it existed before; without one, that the asked terminal is gone.
  using Opened = std::function<void(std::shared_ptr<TerminalSession> session, bool reattached)>;
  // The payload of the phone's list (type 37).
  using Listed = std::function<void(nlohmann::json payload)>;

  virtual ~TerminalProvider() = default;

  virtual TerminalBackend backend() const = 0;
  // How this provider's ids begin, so that an id from a list the phone kept finds its provider
  // whichever backend is in use now; empty when the ids carry no mark.
  virtual std::string_view idPrefix() const = 0;

  // Reopens `request.session` when it is one of this provider's, otherwise makes a terminal as
  // `request` asks. With `reachOnly`, an asked terminal that cannot be reached is not replaced by
  // a new one. `done` runs exactly once, on the terminal queue, unless the server went away.
  virtual void open(const OpenRequest& request, bool reachOnly,
                    const std::shared_ptr<TerminalHost>& host, Opened done) const = 0;
  // `done` runs at most once, on the terminal queue (not when the server went away meanwhile).
  virtual void list(const std::shared_ptr<TerminalHost>& host, Listed done) const = 0;
  // Ends `id`, a terminal of this provider from an earlier list that is not open here, and gives
  // true; false when such a terminal can only be ended from a session of its own, which the server
  // then opens to end it.
  virtual bool closeUnopened(const std::string& id) const = 0;
};

// The providers the server knows, one per backend.
class TerminalProviders {
 public:
  // The provider of `backend`; automatic, which is never in use itself, gives the shell's.
  static const TerminalProvider& of(TerminalBackend backend);
  // The provider of the backend in use now: the user's choice as this Mac resolves it.
  static const TerminalProvider& inUse();
  // The provider whose ids begin `id`; nothing when no provider marks its ids that way.
  static const TerminalProvider* naming(std::string_view id);
};

}  // namespace tavlo
