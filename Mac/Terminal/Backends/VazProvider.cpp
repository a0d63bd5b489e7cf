/*
 * Opens and lists terminals in Vaz, with local shells as the fallback. Both entry points first run
 * Vaz::ensureServer off the terminal queue, then post back to it to open the block or fetch the
 * catalog. The host is held weakly while the server starts; if it is gone by then, the request
 * ends without calling done.
 */
#include "Mac/Terminal/Backends/VazProvider.h"

#include <boost/asio/post.hpp>
#include <nlohmann/json.hpp>

#include "Mac/Core/AppLog.h"
#include "Mac/Core/Runtime.h"
#include "Mac/Terminal/Backends/Vaz.h"
#include "Mac/Terminal/Backends/VazCatalog.h"
#include "Mac/Terminal/Backends/VazSession.h"

namespace tavlo {
namespace {

void openShell(const std::shared_ptr<TerminalHost>& host, const OpenRequest& request,
               const TerminalProvider::Opened& done) {
  TerminalProviders::of(TerminalBackend::shell).open(request, false, host, done);
}

// On the terminal queue, with Vaz's server started when it could be.
void openBlock(const std::shared_ptr<TerminalHost>& host, const std::optional<std::string>& block,
               const OpenRequest& request, bool reachOnly, const TerminalProvider::Opened& done) {
  VazSession::open(
      block, request.placement, request.cwd, request.cols, request.rows, host,
      host->terminalQueue(),
      [host, block, request, reachOnly, done](std::shared_ptr<VazSession> session, bool gone) {
        if (session) {
          // Read before the call, since the move of session and the second argument could be
          // evaluated in either order.
          bool reattached = session->reattached();
          done(std::move(session), reattached);
        } else if (gone || reachOnly) {
          // A block known to be gone isn't replaced, and with reachOnly nothing is; gone tells the
          // caller whether the block no longer exists.
          done(nullptr, gone);
        } else if (block) {
          // The asked block could not be reached: a new one in its place, else a local shell.
          VazSession::open(std::nullopt, request.placement, request.cwd, request.cols, request.rows,
                           host, host->terminalQueue(),
                           [host, request, done](std::shared_ptr<VazSession> session, bool) {
                             if (!session) {
                               openShell(host, request, done);
                               return;
                             }
                             done(std::move(session), false);
                           });
        } else if (Vaz::socketPresent()) {
          // Vaz's socket is there but no new block could be opened: that is reported as a failure,
          // while a missing socket leads to the local shell.
          done(nullptr, false);
        } else {
          log("terminal: Vaz isn't running; running the shell here instead");
          openShell(host, request, done);
        }
      });
}

}  // namespace

void VazProvider::open(const OpenRequest& request, bool reachOnly,
                       const std::shared_ptr<TerminalHost>& host, Opened done) const {
  std::optional<std::string> block;
  // An id without the prefix is dropped, and the request then opens a new block.
  if (request.session && request.session->starts_with(kIdPrefix)) block = request.session;
  Runtime::detached([weak = std::weak_ptr<TerminalHost>(host), block, request, reachOnly, done] {
    Vaz::ensureServer();
    auto host = weak.lock();
    if (!host) return;
    boost::asio::post(host->terminalQueue(), [host, block, request, reachOnly, done] {
      openBlock(host, block, request, reachOnly, done);
    });
  });
}

void VazProvider::list(const std::shared_ptr<TerminalHost>& host, Listed done) const {
  // Starting Vaz's server may block for a while: not on the terminal queue.
  Runtime::detached([weak = std::weak_ptr<TerminalHost>(host), done] {
    Vaz::ensureServer();
    auto host = weak.lock();
    if (!host) return;
    boost::asio::post(host->terminalQueue(), [host, done] {
      // An empty list is still an answer from Vaz; without one, the socket decides between an
      // error and the host's own entries.
      VazCatalog::fetch(host->terminalQueue(), [host, done](std::optional<nlohmann::json> list) {
        if (list)
          done({{"vaz", true}, {"backend", "vaz"}, {"sessions", *list}});
        else if (Vaz::socketPresent())
          done({{"error", "Vaz isn't answering on the Mac."}});
        else
          done({{"vaz", false}, {"sessions", host->entries()}});
      });
    });
  });
}

}  // namespace tavlo
