/*
 * Gives backends their text names and resolves whichever backend is passed to the shell.
 */
#include "Mac/Terminal/TerminalBackend.h"

namespace tavlo {

std::string_view TerminalBackends::rawValue(TerminalBackend backend) {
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
  // Reached only by a value outside the enumerators, such as one cast from an integer.
  return "automatic";
}

TerminalBackend TerminalBackends::chosen() {
  return TerminalBackend::automatic;
}

TerminalBackend TerminalBackends::effectiveFor(TerminalBackend) {
  return TerminalBackend::shell;
}

}  // namespace tavlo
