#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"

// The privacy permissions the app needs (screen recording, accessibility, full disk access, and
// automation of the login window), and the System Settings pages where the user grants them.
//
// Selection happens once, at the first call of `shared()`. This machine has no privacy database
// and no System Settings, so the one backend is a stand-in (see `create_stand_in()`).
namespace platform::permissions {

// The answer of the automation check.
enum class Automation { unknown, allowed, denied, notAsked };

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

  static Permissions& shared();
  static std::unique_ptr<Permissions> create();
};

// The stand-in:
// - screen recording is granted while the X display (DISPLAY) can be opened, unless
//   TAVLO_SCREEN_RECORDING=denied says the user refused it; accessibility while that display
//   offers XTEST. Asking prompts nobody.
// - full disk access comes from TAVLO_FULL_DISK_ACCESS ("allowed"; anything else or nothing is
//   not granted), automation from TAVLO_AUTOMATION ("allowed", "denied", "notAsked"; anything else
//   or nothing is `unknown`, as when the login window cannot be reached). Asking changes nothing:
//   nobody is there to answer.
// - there is no System Settings: opening a page records its URL (`requested_pages()`) and fails.
std::unique_ptr<Permissions> create_stand_in();

// The pages the stand-ins of this process were asked to open, in order.
std::vector<std::string> requested_pages();

// The failure of `open_settings` on a machine without System Settings.
inline constexpr const char* kNoSystemSettings = "there is no System Settings on this Mac";

}  // namespace platform::permissions
