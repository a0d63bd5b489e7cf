/*
 * Drives tmux by starting one short process per command and reading what it prints. run() is the
 * common path: it finds the program, fixes the environment and turns a failure into an empty
 * optional, which viewer() and newWindow() use to decide their next step. Both ask tmux to print
 * the id of the window it makes, and trimmed() strips the newline from it. TmuxCatalog::parse
 * starts no process; it turns a window listing into JSON grouped by session.
 */
#include "Mac/Terminal/Backends/Tmux.h"

#include <map>

#include <nlohmann/json.hpp>

#include "Mac/Core/HomePath.h"
#include "Mac/Terminal/Environment.h"
#include "common/crypto.h"
#include "common/encoding.h"
#include "common/files.h"
#include "common/process.h"
#include "platform/tools/tools.h"

namespace tavlo {
namespace {

// What tmux prints here is a few lines per window.
constexpr std::size_t kOutputCap = 4 * 1024 * 1024;

// The app's environment with a colour terminal and a language, and without the variables that
// would point tmux at the server the app itself was started from instead of the user's.
std::vector<std::string> tmuxEnvironment() {
  auto vars = processEnvironment();
  vars["TERM"] = "xterm-256color";
  // try_emplace leaves a LANG that is already set as it is; only a missing one gets the default.
  vars.try_emplace("LANG", "en_US.UTF-8");
  vars.erase("TMUX");
  vars.erase("TMUX_PANE");
  return environmentEntries(vars);
}

std::string trimmed(std::string_view text) {
  auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return "";
  auto last = text.find_last_not_of(" \t\r\n");
  return std::string(text.substr(first, last - first + 1));
}

// Empty fields are kept so that positions stay fixed: "a\t\tb" split at tabs gives "a", "" and
// "b". Empty text gives one empty field. The views point into `text`, which must outlive them.
std::vector<std::string_view> splitKeepingEmpty(std::string_view text, char separator) {
  std::vector<std::string_view> fields;
  for (;;) {
    auto at = text.find(separator);
    fields.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return fields;
    text.remove_prefix(at + 1);
  }
}

}  // namespace

const std::optional<std::string>& Tmux::path() {
  // The static is initialised once, so a failed lookup is remembered too: a tmux installed later
  // is seen only after a restart.
  static const std::optional<std::string> found = [] {
    for (const char* candidate : {"/opt/homebrew/bin/tmux", "/usr/local/bin/tmux", "/usr/bin/tmux"})
      if (auto program = platform::tools::resolve(candidate)) return program;
    return std::optional<std::string>();
  }();
  return found;
}

std::optional<std::string> Tmux::run(const std::vector<std::string>& args) {
  const auto& program = path();
  if (!program) return std::nullopt;
  auto environment = tmuxEnvironment();
  RunOptions options;
  options.limit = kLimit;
  options.capture_output = true;
  options.output_cap = kOutputCap;
  options.environment = &environment;
  auto ran = run_program_capturing(*program, args, options);
  if (!ran || ran->status != 0) return std::nullopt;
  return utf8_lossy(ran->output);
}

std::optional<std::string> Tmux::viewer(const std::string& target) {
  // Asks tmux about the target first, so that a window that is gone costs no session to create and
  // kill.
  if (!run({"display-message", "-p", "-t", target, "#{window_id}"})) return std::nullopt;
  // Four random bytes become 8 hexadecimal characters, so the name has 6 + 8 = 14.
  std::string name = std::string(kViewerPrefix) + hex_lower(random_bytes(4));
  // tmux cannot make a session without a window, so this prints the id of the unwanted first one
  // for the kill-window below. That must wait until the link is in place, because a session ends
  // with its last window.
  auto made = run({"new-session", "-d", "-s", name, "-P", "-F", "#{window_id}"});
  if (made && run({"link-window", "-s", target, "-t", name + ":"})) {
    // The viewer's own first window goes, so that the linked one is all it shows.
    run({"kill-window", "-t", trimmed(*made)});
    run({"set-option", "-t", name, "status", "off"});
    return name;
  }
  killViewer(name);
  return std::nullopt;
}

void Tmux::killViewer(const std::string& name) {
  // "=" makes tmux match the exact name, never a session whose name merely starts with it.
  run({"kill-session", "-t", "=" + name});
}

std::optional<std::string> Tmux::newWindow(const VazPlacement& placement,
                                           const std::optional<std::string>& cwd) {
  std::string folder = cwd.value_or(home_dir());
  std::vector<std::string> command;
  switch (placement.kind) {
    case VazPlacement::Kind::newSession:
      command = {"new-session", "-d", "-c", folder};
      break;
    case VazPlacement::Kind::iPhone:
      // The first window for the phone creates its session; later ones are added to it. The
      // trailing ":" makes the target a session, leaving tmux to choose the window's index.
      if (run({"has-session", "-t", "=" + std::string(kPhoneSession)}))
        command = {"new-window", "-t", "=" + std::string(kPhoneSession) + ":", "-c", folder};
      else
        command = {"new-session", "-d", "-s", std::string(kPhoneSession), "-c", folder};
      break;
    case VazPlacement::Kind::tab: {
      std::string_view session = placement.session;
      // Accepts the catalog's form of the id as well as tmux's own: "tmux:$3" and "$3" both become
      // "$3".
      if (session.starts_with("tmux:")) session.remove_prefix(5);
      command = {"new-window", "-t", std::string(session) + ":", "-c", folder};
      break;
    }
  }
  command.insert(command.end(), {"-P", "-F", "#{window_id}"});
  auto made = run(command);
  if (!made) return std::nullopt;
  return trimmed(*made);
}

std::vector<std::string> Tmux::attachArgs(const std::string& name) {
  // The lone ";" is tmux's own command separator, not a shell's. The option is set after
  // attaching, so the viewer already has its client when it is marked.
  return {"tmux", "attach-session",     "-t", name, ";", "set-option", "-t",
          name,   "destroy-unattached", "on"};
}

nlohmann::json TmuxCatalog::parse(std::string_view output, std::string_view hiding,
                                  std::string_view home) {
  // The map sorts its keys as text, which puts "tmux:$10" before "tmux:$2", so the order of first
  // appearance is kept separately.
  std::vector<std::string> order;
  std::map<std::string, nlohmann::json> sessions;
  for (std::string_view line : splitKeepingEmpty(output, '\n')) {
    if (line.empty()) continue;
    auto fields = splitKeepingEmpty(line, '\t');
    if (fields.size() != 8) continue;
    // An empty `hiding` is a prefix of every name and so leaves out all sessions.
    if (fields[1].starts_with(hiding)) continue;
    std::string sid = "tmux:" + std::string(fields[0]);
    std::string wid = "tmux:" + std::string(fields[3]);
    auto [entry, added] = sessions.try_emplace(sid);
    if (added) {
      order.push_back(sid);
      entry->second = {{"id", sid},
                       {"label", fields[1]},
                       {"activeWindow", ""},
                       {"windows", nlohmann::json::array()}};
    }
    // A window is presented as a single pane that carries the window's own id, which is why
    // "focused" is that id too.
    entry->second["windows"].push_back(
        {{"id", wid},
         {"label", fields[4]},
         {"focused", wid},
         {"panes", nlohmann::json::array({{{"id", wid},
                                           {"label", ""},
                                           {"title", fields[7]},
                                           {"cwd", tildeHome(fields[6], home)}}})}});
    // If several windows of a session are marked active, the last one listed wins; if none is, the
    // value stays "".
    if (fields[5] == "1") entry->second["activeWindow"] = wid;
  }
  nlohmann::json out = nlohmann::json::array();
  // Each id is in `order` once, so no session is moved from twice.
  for (const auto& sid : order) out.push_back(std::move(sessions[sid]));
  return out;
}

}  // namespace tavlo
