#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tavlo {

// One of the app's URL commands ("tavlo://<host>?<query>"), which the user or other programs
// open to steer the running app.
struct UrlCommand {
  enum class Kind { pause, onboarding, pair, setup, settings };

  Kind kind = Kind::pause;
  // pause: whether to pause; only on=0 resumes.
  bool on = true;
  // onboarding: the step asked for, as given.
  std::optional<std::string> step;
  // pair, setup, settings: the settings pane to show, as given.
  std::optional<std::string> pane;

  // The command of `url`; nothing for another scheme, a URL without a host, or a host that names
  // no command (hosts are compared exactly, as written). Query items are percent-decoded; when
  // several share a name the first counts.
  static std::optional<UrlCommand> parse(std::string_view url);
  // The id of the window the command opens: "onboarding", "pair" or "setup"; none for pause.
  std::optional<std::string> window() const;
};

}  // namespace tavlo
