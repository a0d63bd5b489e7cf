#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"

// The privacy permissions the app needs (screen recording, accessibility, full disk access, and
// automation of the login window), and the System Settings pages where the user grants them.
//
// Selection happens once, at the first call of `shared()` (see `create()`).
namespace platform::permissions {

// The answer of the automation check.
enum class Automation { unknown, allowed, denied, notAsked };

enum class Kind { screenRecording, accessibility, fullDiskAccess, automation };

// Thread-safe.
class Permissions {
 public:
  virtual ~Permissions() = default;

  virtual bool screen_recording() = 0;
  // Asks for screen recording (the system prompts the first time); whether it is granted.
  virtual bool request_screen_recording() = 0;
  virtual bool accessibility() = 0;
  // Lets the system prompt for accessibility when the app is not trusted yet.
  virtual void prompt_accessibility() = 0;
  virtual bool full_disk_access() = 0;
  // Whether the app may automate the login window. With `ask`, the system may ask the user, and
  // the call blocks until the user has answered: never call it on the GUI thread.
  virtual Automation automation(bool ask) = 0;
  // Opens a System Settings page by its URL.
  virtual tavlo::Result<void> open_settings(const std::string& url) = 0;
  // Why `kind` can't be had here, as a sentence for the user, when it is not granted and no
  // prompt or settings page could change that; nothing otherwise. For automation it blocks as
  // `automation` does.
  virtual std::optional<std::string> unavailable(Kind kind) = 0;

  static Permissions& shared();
  // The Linux backend; the stand-in when TAVLO_PERMISSIONS=stand-in (tests).
  static std::unique_ptr<Permissions> create();
};

// Linux, which gates none of these behind a privacy setting: screen recording is granted while
// the X display (DISPLAY) can be opened, unless TAVLO_SCREEN_RECORDING=denied turns it off as it
// does the capture; accessibility while that display offers XTEST. The user's own files are
// readable, so full disk access is granted. Automation (restart, shut down, log out) is allowed
// where logind's tools are installed and logind answers on the system bus, and `unknown` where
// not. There is nothing to ask and no settings page: whatever is missing is unavailable, with
// its reason.
std::unique_ptr<Permissions> create_linux();

// The stand-in:
// - screen recording is granted while the X display (DISPLAY) can be opened, unless
//   TAVLO_SCREEN_RECORDING=denied says the user refused it; accessibility while that display
//   offers XTEST. Asking prompts nobody.
// - full disk access comes from TAVLO_FULL_DISK_ACCESS ("allowed"; anything else or nothing is
//   not granted), automation from TAVLO_AUTOMATION ("allowed", "denied", "notAsked"; anything else
//   or nothing is `unknown`, as when the login window cannot be reached). Asking changes nothing:
//   nobody is there to answer.
// - there is no System Settings: opening a page records its URL (`requested_pages()`) and fails.
// - as on a Mac, every permission can be asked for: none is unavailable.
std::unique_ptr<Permissions> create_stand_in();

// The pages the stand-ins of this process were asked to open, in order.
std::vector<std::string> requested_pages();

// The failure of `open_settings` on a machine without System Settings.
inline constexpr const char* kNoSystemSettings = "there is no System Settings on this Mac";

}  // namespace platform::permissions
