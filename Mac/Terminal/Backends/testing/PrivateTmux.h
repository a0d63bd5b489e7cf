#pragma once

// A tmux server of the test's own: TMUX_TMPDIR points at a new folder, so every tmux command of
// this process and its children reaches a server whose socket lives there, never the user's.
// The server is killed and the folder removed at the end.

#include <stdlib.h>

#include <optional>
#include <string>
#include <vector>

#include "common/process.h"
#include "tests/support/temp_home.h"

namespace tavlo::testing {

class PrivateTmux {
 public:
  PrivateTmux() {
    ::setenv("TMUX_TMPDIR", folder_.path().c_str(), 1);
    // A run from inside tmux must not reach that server either.
    ::unsetenv("TMUX");
    ::unsetenv("TMUX_PANE");
  }
  ~PrivateTmux() { run({"kill-server"}); }
  PrivateTmux(const PrivateTmux&) = delete;
  PrivateTmux& operator=(const PrivateTmux&) = delete;

  // What tmux printed, with the trailing line end taken off; nothing when it failed.
  static std::optional<std::string> run(const std::vector<std::string>& args) {
    RunOptions options;
    options.capture_output = true;
    options.limit = std::chrono::seconds(10);
    auto ran = run_program_capturing("/usr/bin/tmux", args, options);
    if (!ran || ran->status != 0) return std::nullopt;
    std::string out = ran->output;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }

  // The sessions other than viewers that hold `window`, newline-separated in tmux's order.
  static std::string holding(const std::string& window) {
    auto listing = run({"list-windows", "-a", "-F", "#{window_id} #{session_name}"}).value_or("");
    std::string out;
    std::size_t at = 0;
    while (at < listing.size()) {
      auto end = listing.find('\n', at);
      if (end == std::string::npos) end = listing.size();
      std::string line = listing.substr(at, end - at);
      at = end + 1;
      if (!line.starts_with(window + " ")) continue;
      std::string session = line.substr(window.size() + 1);
      if (!session.starts_with("tavlo-")) out += (out.empty() ? "" : "\n") + session;
    }
    return out;
  }

 private:
  TempDir folder_;
};

}  // namespace tavlo::testing
