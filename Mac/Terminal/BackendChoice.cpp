/*
 * Stores the user's choice of terminal backend as text and works out which backend that choice
 * means on this Mac. Reading goes from the preference through fromRaw, and anything unusable
 * becomes automatic; effectiveFor then turns the choice into a concrete backend. What is installed
 * comes in as functions, so a rule can skip a lookup it doesn't need and tests can supply their
 * own answers.
 */
#include "Mac/Terminal/BackendChoice.h"

#include <string>

#include "Mac/Terminal/Backends/Tmux.h"
#include "Mac/Terminal/Backends/Vaz.h"
#include "platform/defaults/defaults.h"

namespace tavlo {
namespace {

constexpr const char* kBackendKey = "terminal.backend";
// fromRaw searches this list, so a backend missing here could be stored but would read back as
// automatic.
constexpr TerminalBackend kAll[] = {TerminalBackend::automatic, TerminalBackend::vaz,
                                    TerminalBackend::tmux, TerminalBackend::shell};

}  // namespace

BackendChoice::Installed BackendChoice::Installed::here() {
  return {[] { return Vaz::serverProgram().has_value(); }, [] { return Tmux::path().has_value(); }};
}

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

std::optional<TerminalBackend> BackendChoice::fromRaw(std::string_view raw) {
  for (TerminalBackend backend : kAll)
    if (rawValue(backend) == raw) return backend;
  return std::nullopt;
}

TerminalBackend BackendChoice::chosen() {
  // A value that isn't text, such as a boolean, counts as nothing stored.
  auto stored = platform::Defaults::standard().stringValue(kBackendKey);
  if (!stored) return TerminalBackend::automatic;
  return fromRaw(*stored).value_or(TerminalBackend::automatic);
}

// Whether the backend is installed isn't checked, so a choice can be kept while its program is
// absent.
Result<void> BackendChoice::setChosen(TerminalBackend backend) {
  return platform::Defaults::standard().set(
      kBackendKey, platform::Plist::string(std::string(rawValue(backend))));
}

TerminalBackend BackendChoice::effectiveFor(TerminalBackend choice, const Installed& installed) {
  switch (choice) {
    case TerminalBackend::automatic:
      // Returning here leaves tmux unasked when Vaz is present. With Vaz absent and tmux present,
      // the next line gives tmux.
      if (installed.vaz()) return TerminalBackend::vaz;
      return installed.tmux() ? TerminalBackend::tmux : TerminalBackend::shell;
    case TerminalBackend::vaz:
      return installed.vaz() ? TerminalBackend::vaz : TerminalBackend::shell;
    case TerminalBackend::tmux:
      return installed.tmux() ? TerminalBackend::tmux : TerminalBackend::shell;
    case TerminalBackend::shell:
      return TerminalBackend::shell;
  }
  return TerminalBackend::shell;
}

bool BackendChoice::isInstalled(TerminalBackend backend, const Installed& installed) {
  switch (backend) {
    case TerminalBackend::vaz:
      return installed.vaz();
    case TerminalBackend::tmux:
      return installed.tmux();
    case TerminalBackend::automatic:
    case TerminalBackend::shell:
      return true;
  }
  return true;
}

std::vector<TerminalBackend> BackendChoice::available(const Installed& installed) {
  std::vector<TerminalBackend> out;
  // Automatic is left out because it is a choice, not something that runs. The shell passes
  // without a lookup, so the result has at least one entry.
  for (TerminalBackend backend :
       {TerminalBackend::vaz, TerminalBackend::tmux, TerminalBackend::shell})
    if (isInstalled(backend, installed)) out.push_back(backend);
  return out;
}

}  // namespace tavlo
