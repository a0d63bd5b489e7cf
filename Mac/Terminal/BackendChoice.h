#pragma once

#include <string_view>

namespace tavlo {

// Which kind of terminal the phone gets: the user's choice, and the backend that choice resolves
// to on this Mac.
enum class TerminalBackend { automatic, vaz, tmux, shell };

class BackendChoice {
 public:
  // The raw value: "automatic", "vaz", "tmux" or "shell".
  static std::string_view rawValue(TerminalBackend backend);
  // The user's choice.
  static TerminalBackend chosen();
  // The backend that opens and lists terminals for `choice`; never `automatic`. Only the local
  // shell exists in this app so far, so every choice resolves to it.
  static TerminalBackend effectiveFor(TerminalBackend choice);
};

}  // namespace tavlo
