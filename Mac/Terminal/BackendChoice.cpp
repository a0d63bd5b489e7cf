#include "Mac/Terminal/BackendChoice.h"

namespace tavlo {

std::string_view BackendChoice::rawValue(TerminalBackend backend) {
  switch (backend) {
    case TerminalBackend::automatic:
      return "automatic";
    case TerminalBackend::vaz:
      return "vaz";
    case TerminalBackend::tmux:
      return "tmux";
    case TerminalBackend::shell:
      return "shell";
  }
  return "automatic";
}

TerminalBackend BackendChoice::chosen() {
  return TerminalBackend::automatic;
}

TerminalBackend BackendChoice::effectiveFor(TerminalBackend) {
  return TerminalBackend::shell;
}

}  // namespace tavlo
