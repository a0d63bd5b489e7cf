#pragma once

#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace tavlo {

// Which kind of terminal the phone gets: the user's choice, and the backend that choice resolves
// to on this Mac.
enum class TerminalBackend { automatic, vaz, tmux, shell };

class BackendChoice {
 public:
  // What this Mac has. Each is asked only when a rule needs it.
  struct Installed {
    std::function<bool()> vaz;   // Vaz's server program is there (checked anew on every call)
    std::function<bool()> tmux;  // the tmux program was found (looked up once per process)
    // This Mac as it is now.
    static Installed here();
  };

  // The raw value: "automatic", "vaz", "tmux" or "shell".
  static std::string_view rawValue(TerminalBackend backend);
  // The backend whose raw value is exactly `raw` (letter case counts).
  static std::optional<TerminalBackend> fromRaw(std::string_view raw);

  // The user's choice, kept under the preference "terminal.backend"; automatic when nothing, or
  // nothing known, is stored there.
  static TerminalBackend chosen();
  static Result<void> setChosen(TerminalBackend backend);

  // The backend that opens and lists terminals for `choice`; never automatic. Automatic picks Vaz,
  // else tmux, else the shell; Vaz and tmux fall back to the shell (never to each other).
  static TerminalBackend effectiveFor(TerminalBackend choice,
                                      const Installed& installed = Installed::here());
  // Whether `backend` can run on this Mac now: Vaz and tmux when installed (asked of `installed`,
  // and only about `backend`), the shell and automatic always.
  static bool isInstalled(TerminalBackend backend, const Installed& installed = Installed::here());
  // The backends this Mac can use now, in the order vaz, tmux, shell.
  static std::vector<TerminalBackend> available(const Installed& installed = Installed::here());
};

}  // namespace tavlo
