/*
 * Opens, lists and closes tmux windows for a terminal host without blocking its queue. Each
 * operation starts on a detached task where the tmux commands run; open() and list() then post
 * their result to the host's terminal queue, where `done` is called. open() first settles the
 * window and its viewer, and made() turns the pair into a ShellSession. The tasks hold the host
 * weakly while tmux works, and if it has gone by then `done` is not called.
 */
#include "Mac/Terminal/Backends/TmuxProvider.h"

#include <boost/asio/post.hpp>
#include <nlohmann/json.hpp>

#include "Mac/Core/AppLog.h"
#include "Mac/Core/Runtime.h"
#include "Mac/Terminal/Backends/ShellSession.h"
#include "Mac/Terminal/Backends/Tmux.h"
#include "common/files.h"

namespace tavlo {
namespace {

// Back on the terminal queue with the window and its viewer, when tmux made them.
void made(const std::shared_ptr<TerminalHost>& host, const OpenRequest& request,
          const std::optional<std::string>& target, const std::optional<std::string>& viewer,
          bool reattached, const TerminalProvider::Opened& done) {
  std::shared_ptr<ShellSession> session;
  // A viewer exists only if tmux has run, so the program path is already cached and this lookup
  // does not block the queue.
  if (target && viewer && Tmux::path()) {
    session = ShellSession::make(host->terminalQueue(), request.cols, request.rows, host,
                                 std::string(TmuxProvider::kIdPrefix) + *target,
                                 ShellSession::Program{*Tmux::path(), Tmux::attachArgs(*viewer)},
                                 [target = *target] {
                                   Tmux::run({"kill-window", "-t", target});
                                 });
  }
  if (!session) {
    log("terminal: couldn't open a tmux window");
    // Only the attaching client marks a viewer to go with its last client: one that was made but
    // never attached would stay for good.
    if (viewer) Runtime::detached([viewer = *viewer] { Tmux::killViewer(viewer); });
    done(nullptr, false);
    return;
  }
  log(std::string("terminal: tmux ") + (reattached ? "reopened " : "opened ") + *target +
      " (asked for " + request.session.value_or("a new one") + ", " +
      std::string(request.placement.name()) + ") through " + *viewer);
  done(session, reattached);
}

}  // namespace

void TmuxProvider::open(const OpenRequest& request, bool, const std::shared_ptr<TerminalHost>& host,
                        Opened done) const {
  Runtime::detached([weak = std::weak_ptr<TerminalHost>(host), request, done] {
    const auto& id = request.session;
    std::optional<std::string> target;
    std::optional<std::string> viewer;
    bool reattached = false;
    if (id && id->starts_with(kIdPrefix)) {
      // The part after the prefix is tmux's id: "tmux:@5" gives "@5". A request with no id, or one
      // without the prefix, makes a new window instead.
      target = id->substr(kIdPrefix.size());
      viewer = Tmux::viewer(*target);
      if (!viewer) {
        log("terminal: tmux " + *target + " is gone, not reopening it");
        if (auto host = weak.lock())
          boost::asio::post(host->terminalQueue(), [done] { done(nullptr, true); });
        return;
      }
      reattached = true;
    } else {
      target = Tmux::newWindow(request.placement, request.cwd);
      // Without a window there is nothing to link, so `viewer` stays empty and made() reports the
      // failure.
      if (target) viewer = Tmux::viewer(*target);
    }
    auto host = weak.lock();
    if (!host) {
      // No client will attach to this viewer now, so tmux would not remove it by itself.
      if (viewer) Tmux::killViewer(*viewer);
      return;
    }
    boost::asio::post(host->terminalQueue(), [host, request, target, viewer, reattached, done] {
      made(host, request, target, viewer, reattached, done);
    });
  });
}

void TmuxProvider::list(const std::shared_ptr<TerminalHost>& host, Listed done) const {
  Runtime::detached([weak = std::weak_ptr<TerminalHost>(host), done] {
    auto output = Tmux::run({"list-windows", "-a", "-F", Tmux::kListFormat});
    // A failed command, such as when no tmux server is running, gives an empty list rather than an
    // error.
    auto sessions = output ? TmuxCatalog::parse(*output, Tmux::kViewerPrefix, home_dir())
                           : nlohmann::json::array();
    auto host = weak.lock();
    if (!host) return;
    boost::asio::post(host->terminalQueue(), [done, sessions = std::move(sessions)] {
      done({{"vaz", true}, {"backend", "tmux"}, {"sessions", sessions}});
    });
  });
}

bool TmuxProvider::closeUnopened(const std::string& id) const {
  // `id` must carry the prefix, since its first five characters are cut off unchecked; one shorter
  // than that makes substr throw.
  Runtime::detached([target = id.substr(kIdPrefix.size())] {
    Tmux::run({"kill-window", "-t", target});
  });
  // Returned as soon as the kill is scheduled, so true does not mean that the window is already
  // gone or that tmux succeeded.
  return true;
}

}  // namespace tavlo
