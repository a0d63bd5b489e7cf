#pragma once

#include <optional>
#include <string>
#include <vector>

#include "Mac/UI/Onboarding/Onboarding.h"

namespace tavlo {

// What the setup assistant's pages show, worked out from the flow and the app's state, so the
// window only lays it out. Plain values; no state.
class OnboardingPages {
 public:
  // The web pages the pages link to.
  static constexpr const char* kSetupGuide = "https://tavlo.app/setup/";
  static constexpr const char* kTailscaleDownload = "https://tailscale.com/download/mac";

  // The footer: "Back" on every page but the first, and the page's primary button.
  struct Footer {
    bool back = false;
    std::string primary;
    // Return presses it.
    bool primaryIsDefault = true;
    // "Done": finishes the assistant and closes the window; every other primary moves on.
    bool finishes = false;
    bool operator==(const Footer&) const = default;
  };
  static Footer footer(Onboarding::Step step, bool screenRecording, bool accessibility,
                       bool hasDevices);
  // The page's name under the dots: "Welcome", "Permissions", "This Mac", "Pairing", "Done".
  static std::string stepName(Onboarding::Step step);
  // What the dots read out: "Step 3 of 5: This Mac".
  static std::string dotsLabel(Onboarding::Step step);

  // One feature row of the integrations page.
  struct Integration {
    std::string title;
    std::string symbol;
    // A system colour name (Colors::system), used when the feature is found; gray otherwise.
    std::string tint;
    std::string detail;
    bool found = false;
    // Listed with the found rows even when missing.
    bool always = false;
    // The settings pane that sets the feature up.
    std::optional<std::string> pane;
    // Where the missing piece can be had.
    std::optional<std::string> link;
    bool operator==(const Integration&) const = default;

    // "Get Tailscale…", "Change…" or "Set Up…", or empty when the row has no button.
    std::string buttonTitle() const;
  };
  // The seven rows, always in the same order.
  static std::vector<Integration> integrationRows(const Onboarding::Capabilities& caps);
  // The fold-out line over the rows that were not found: "3 more not found on this Mac".
  static std::string moreNotFound(int count);
  // Beside the spinner while there is no report.
  static std::string lookingAround(bool loading, bool serverRunning);

  // The last page.
  struct Done {
    bool ready = false;
    std::string symbol;
    std::string title;
    std::string subtitle;
    bool permissionsOk = false;
    std::string permissionsText;
    bool pairedOk = false;
    std::string pairedText;
    // Under "Open at login": the login-item problem when there is one.
    std::string loginDetail;
  };
  static Done done(bool screenRecording, bool accessibility,
                   const std::vector<std::string>& deviceNames,
                   const std::optional<std::string>& launchAtLoginError);

  // Names joined the way English lists them: "A", "A and B", "A, B, and C".
  static std::string listed(const std::vector<std::string>& names);
};

}  // namespace tavlo
