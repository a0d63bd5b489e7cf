#pragma once

#include "Mac/Terminal/TerminalProvider.h"

namespace tavlo {

// Local shells: the user's login shell on a pseudo-terminal of this Mac (ShellSession). Their ids
// carry no mark, and one that is not open here no longer exists.
class ShellProvider final : public TerminalProvider {
 public:
  TerminalBackend backend() const override { return TerminalBackend::shell; }
  std::string_view idPrefix() const override { return ""; }
  // A local shell always starts anew in the home folder: the asked id, the placement and the
  // folder matter to the other backends only.
  void open(const OpenRequest& request, bool reachOnly, const std::shared_ptr<TerminalHost>& host,
            Opened done) const override;
  // The terminals open here.
  void list(const std::shared_ptr<TerminalHost>& host, Listed done) const override;
  bool closeUnopened(const std::string&) const override { return true; }
};

}  // namespace tavlo
