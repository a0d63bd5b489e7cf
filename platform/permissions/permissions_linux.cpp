/*
 * Answers from what the machine offers at the moment of the call. DisplayPermissions opens the X
 * display anew for each question and caches nothing, so a changed variable or display shows in the
 * next answer. LinuxPermissions adds the other permissions and turns whatever is missing into a
 * sentence, using the same tests as the yes-or-no answers.
 */
#include "platform/permissions/permissions_linux.h"

#include <xcb/xtest.h>

#include <cstdlib>
#include <string_view>

#include "platform/power/session.h"
#include "platform/x11/x11.h"

namespace platform::permissions {
namespace {

// A display name longer than this is cut in the sentence that names it.
constexpr std::size_t kShownNameLimit = 64;

// Only the exact word refuses: "Denied" or an empty value does not.
bool refused_by_environment() {
  const char* state = std::getenv("TAVLO_SCREEN_RECORDING");
  return state && std::string_view(state) == "denied";
}

std::string display_name() {
  const char* name = std::getenv("DISPLAY");
  return name ? name : "";
}

class LinuxPermissions : public DisplayPermissions {
 public:
  // Nothing on Linux keeps the user's programs from the user's own files.
  bool full_disk_access() override { return true; }

  Automation automation(bool) override {
    // session_unavailable() gives a reason or nothing, so having a reason means `unknown`;
    // unavailable() puts the same reason into its sentence.
    return power::session_unavailable() ? Automation::unknown : Automation::allowed;
  }

  tavlo::Result<void> open_settings(const std::string&) override {
    return tavlo::Error{kNoSystemSettings};
  }

  std::optional<std::string> unavailable(Kind kind) override {
    switch (kind) {
      case Kind::screenRecording:
      case Kind::accessibility:
        return display_unavailable(kind);
      case Kind::fullDiskAccess:
        return std::nullopt;
      case Kind::automation:
        if (auto why = power::session_unavailable()) {
          return "Restart, shut down and log out need systemd-logind on this computer: " + *why +
                 ".";
        }
        return std::nullopt;
    }
    // Reached only by a value outside the enumerators, since each of them returns above.
    return std::nullopt;
  }
};

}  // namespace

bool DisplayPermissions::screen_recording() {
  // The refusal comes first, so a working display can't override it.
  if (refused_by_environment()) return false;
  int screen = 0;
  return x11::open_display("", &screen) != nullptr;
}

bool DisplayPermissions::accessibility() {
  int screen = 0;
  auto connection = x11::open_display("", &screen);
  // The connection is checked before it is asked for the extension.
  return connection && x11::has_extension(connection.get(), &xcb_test_id);
}

std::optional<std::string> DisplayPermissions::display_unavailable(Kind kind) {
  // The refusal concerns recording alone; accessibility goes on to the display itself.
  if (kind == Kind::screenRecording && refused_by_environment()) {
    return "Screen recording is turned off for Tavlo (TAVLO_SCREEN_RECORDING=denied).";
  }
  int screen = 0;
  auto connection = x11::open_display("", &screen);
  if (!connection) {
    auto name = display_name();
    if (name.empty()) return "There's no X display to show: DISPLAY isn't set.";
    // Counted in bytes: of 70 the first 64 are kept and an ellipsis added, while 64 stay whole.
    if (name.size() > kShownNameLimit) name = name.substr(0, kShownNameLimit) + "…";
    return "The X display " + name + " can't be opened.";
  }
  if (kind == Kind::accessibility && !x11::has_extension(connection.get(), &xcb_test_id)) {
    return "The X display doesn't offer XTEST, which moving the pointer and typing need.";
  }
  return std::nullopt;
}

std::unique_ptr<Permissions> create_linux() {
  return std::make_unique<LinuxPermissions>();
}

}  // namespace platform::permissions
