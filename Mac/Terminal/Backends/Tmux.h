#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "Mac/Terminal/TerminalProtocol.h"

namespace tavlo {

// The tmux commands of the tmux terminal backend. A phone's terminal is a tmux window shown
// through a viewer session of the phone's own: a session named "tavlo-" and 8 hexadecimal
// characters that holds only a link to that window, with its status line off, and that tmux
// destroys once its one client (the terminal's pseudo-terminal) leaves. The window lives on in
// the session it belongs to. tmux's ids (session "$N", window "@N") are used as opaque text.
//
// Every member blocks until the tmux processes it starts have ended, each bounded by kLimit:
// callers run them on the blocking pool, never on the terminal queue. Arguments always go to tmux
// as an argument list, never through a shell.
class Tmux {
 public:
  // A tmux command that has not ended by then is killed and counts as failed.
  static constexpr auto kLimit = std::chrono::seconds(10);
  // The name prefix of viewer sessions, which the catalog hides.
  static constexpr std::string_view kViewerPrefix = "tavlo-";
  // The phone's own tmux session.
  static constexpr std::string_view kPhoneSession = "iPhone";

  // The tmux program: the first executable of /opt/homebrew/bin/tmux, /usr/local/bin/tmux and
  // /usr/bin/tmux (through the tools resolver). Looked up once per process.
  static const std::optional<std::string>& path();

  // Runs tmux once with `args`; what it printed when it exited with status 0 (decoded as UTF-8,
  // invalid bytes as U+FFFD), nothing otherwise.
  static std::optional<std::string> run(const std::vector<std::string>& args);

  // A new viewer session showing `target` (a window id); nothing when the target is gone or the
  // viewer could not be made (a half-made one is killed first).
  static std::optional<std::string> viewer(const std::string& target);
  // Kills the viewer session `name` (one that was made but will never be attached).
  static void killViewer(const std::string& name);

  // Makes a window where `placement` says, in `cwd` (the home folder when absent); its window id.
  static std::optional<std::string> newWindow(const VazPlacement& placement,
                                              const std::optional<std::string>& cwd);

  // The whole argument vector, argv[0] included, of the pseudo-terminal program that attaches to
  // the viewer `name` and marks it to be destroyed once no client is attached.
  static std::vector<std::string> attachArgs(const std::string& name);

  // The "list-windows -a -F" format the catalog reads: eight fields separated by tabs.
  static constexpr const char* kListFormat =
      "#{session_id}\t#{session_name}\t#{session_active}\t#{window_id}\t#{window_name}\t"
      "#{window_active}\t#{pane_current_path}\t#{pane_current_command}";
};

class TmuxCatalog {
 public:
  // The phone's list of tmux sessions from the output of "list-windows -a -F kListFormat":
  // sessions in order of first appearance, each {"id": "tmux:$N", "label", "activeWindow",
  // "windows": [{"id": "tmux:@N", "label", "focused", "panes": [{"id", "label": "", "title",
  // "cwd"}]}]}. Sessions whose name starts with `hiding` and lines without exactly eight fields
  // are left out; folders inside `home` are written with "~".
  static nlohmann::json parse(std::string_view output, std::string_view hiding,
                              std::string_view home);
};

}  // namespace tavlo
