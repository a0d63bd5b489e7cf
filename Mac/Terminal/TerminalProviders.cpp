/*
 * Finds a provider by backend or by id prefix, searching one table of static objects. Callers get
 * references or pointers to these shared objects and must not delete them.
 */
#include "Mac/Terminal/Backends/ShellProvider.h"
#include "Mac/Terminal/Backends/TmuxProvider.h"
#include "Mac/Terminal/Backends/VazProvider.h"
#include "Mac/Terminal/TerminalProvider.h"

namespace tavlo {
namespace {

// Every backend the server can use: a new one is its provider and one line here.
const VazProvider vazProvider;
const TmuxProvider tmuxProvider;
const ShellProvider shellProvider;
// Order matters to naming(): the first matching prefix wins.
const TerminalProvider* const kProviders[] = {&vazProvider, &tmuxProvider, &shellProvider};

}  // namespace

const TerminalProvider& TerminalProviders::of(TerminalBackend backend) {
  for (const TerminalProvider* provider : kProviders)
    if (provider->backend() == backend) return *provider;
  // Automatic lands here when no provider reports it as its backend.
  return shellProvider;
}

const TerminalProvider& TerminalProviders::inUse() {
  return of(BackendChoice::effectiveFor(BackendChoice::chosen()));
}

const TerminalProvider* TerminalProviders::naming(std::string_view id) {
  // Every string starts with an empty prefix, so unmarked providers must be skipped.
  for (const TerminalProvider* provider : kProviders)
    if (!provider->idPrefix().empty() && id.starts_with(provider->idPrefix())) return provider;
  return nullptr;
}

}  // namespace tavlo
