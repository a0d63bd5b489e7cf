#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

// Claude Code integration: the `claude-setup` sub-command that previews, installs, reports and
// removes the daemon's hooks in a Claude Code `settings.json`, and the `claude-hook` sub-command
// that Claude Code runs on each hook event, which reports the event to the running daemon.
namespace tavlod::claude {

// The hook events the daemon handles, in the order it scans, installs and reports them.
inline constexpr const char* kHookEvents[] = {"UserPromptSubmit", "Notification", "Stop",
                                              "SessionEnd"};

// `claude-setup` with its action ("preview", "status", "install", "remove") and settings folder
// (each "" when the command line has none): prints one line of compact JSON and returns the
// process's exit status.
int run_claude_setup(const std::string& action, const std::string& folder);

// `claude-hook`: reads one hook event from standard input and posts its report to the daemon's
// POST /local/claude with the access code. Never prints and never fails visibly.
void run_claude_hook();

// The command Claude Code runs: the executable's path in double quotes and " claude-hook"; a path
// holding a double quote, "$", a backquote or a backslash (which would break out of the double
// quotes in the shell Claude Code runs it with) is single-quoted instead.
std::string claude_hook_command(std::string_view executable);

// Whether `command` is a hook of this daemon (or of the one it replaced), whatever its path.
bool is_own_hook_command(std::string_view command);

// The settings document after each action, for `command` as the current hook command.
void remove_own_hooks(nlohmann::ordered_json& settings);
void install_hooks(nlohmann::ordered_json& settings, const std::string& command);

// The report {"event", "session", "project", "message"} the hook sends for `event` (a parsed hook
// event), or nothing when the event is not reported. A stop without a message takes the last
// assistant text of the session's transcript.
std::optional<nlohmann::ordered_json> hook_report(const nlohmann::json& event);

// A message as the "now" list shows it: line breaks as blanks, without "*", "`" and "#", white
// space collapsed, at most 120 characters.
std::string tidy_message(std::string_view text);

// The text of the last assistant text block in the last 400 lines of the transcript at `path`,
// read from the newest 512 KiB of a regular file.
std::optional<std::string> last_assistant_text(const std::string& path);

// The report for the hook event written on standard input (UTF-8 JSON text), or nothing.
std::optional<nlohmann::ordered_json> hook_input_report(std::string_view input);

}  // namespace tavlod::claude
