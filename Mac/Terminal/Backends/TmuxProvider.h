#pragma once

#include "Mac/Terminal/TerminalProvider.h"

namespace tavlo {

// tmux windows, each shown to the phone through a viewer session of its own (Tmux) attached on a
// pseudo-terminal of this Mac (ShellSession). Their ids are "tmux:" and tmux's window id. tmux's
// commands run on the blocking pool; the session is made back on the terminal queue.
class TmuxProvider final : public TerminalProvider {
 public:
  static constexpr std::string_view kIdPrefix = "tmux:";

  TerminalBackend backend() const override { return TerminalBackend::tmux; }
  std::string_view idPrefix() const override { return kIdPrefix; }
  // A window asked for by its id that is gone is reported gone, never replaced: `reachOnly`
  // changes nothing.
  void open(const OpenRequest& request, bool reachOnly, const std::shared_ptr<TerminalHost>& host,
            Opened done) const override;
  // tmux's catalog of every window, the viewers hidden.
  void list(const std::shared_ptr<TerminalHost>& host, Listed done) const override;
  // Kills the window in tmux; nothing is reported.
  bool closeUnopened(const std::string& id) const override;
};

}  // namespace tavlo
