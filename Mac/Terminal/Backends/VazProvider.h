#pragma once

#include "Mac/Terminal/TerminalProvider.h"

namespace tavlo {

// Blocks of the outside terminal app Vaz (VazSession). Their ids are "block:" and Vaz's block id.
// Vaz's server is started on the blocking pool when it is missing; the block is opened back on
// the terminal queue.
class VazProvider final : public TerminalProvider {
 public:
  static constexpr std::string_view kIdPrefix = "block:";

  TerminalBackend backend() const override { return TerminalBackend::vaz; }
  std::string_view idPrefix() const override { return kIdPrefix; }
  // Unless `reachOnly`, an asked block that cannot be reached gives way to a new block, and Vaz
  // not running to a local shell.
  void open(const OpenRequest& request, bool reachOnly, const std::shared_ptr<TerminalHost>& host,
            Opened done) const override;
  // Vaz's catalog; without Vaz's socket, the terminals open here.
  void list(const std::shared_ptr<TerminalHost>& host, Listed done) const override;
  // A block ends only from a session attached to it.
  bool closeUnopened(const std::string&) const override { return false; }
};

}  // namespace tavlo
