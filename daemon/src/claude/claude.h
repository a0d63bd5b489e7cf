#pragma once

#include <string>

// Claude Code integration: the `claude-setup` sub-command that edits Claude Code's hooks, and the
// `claude-hook` sub-command that Claude Code runs on each hook event.
namespace tavlod::claude {

// `claude-setup` with its action and file (each "" when the command line has none); returns the
// process's exit status. Hook editing is not available yet: says so on standard error and
// returns 1.
int run_claude_setup(const std::string& action, const std::string& file);

// `claude-hook`: reads the hook event from standard input. Reporting events to the daemon is not
// available yet, so nothing is sent; the caller ends with status 0.
void run_claude_hook();

}  // namespace tavlod::claude
