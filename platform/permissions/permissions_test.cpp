/*
 * Checks both permission backends by changing environment variables around them and starting a
 * virtual X server where a display is needed. Most tests keep one object and alter its
 * surroundings, which also shows that answers aren't cached. The backends are made directly or
 * through create(), not shared(), which would keep its first choice for the whole process.
 */
#include "platform/permissions/permissions.h"

#include <unistd.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "platform/capture/testing/xvfb.h"
#include "tests/support/scoped_env.h"

namespace platform::permissions {
namespace {

using tavlo::testing::ScopedEnv;

// The same object is asked without a display, with one, and with recording refused, so each answer
// has to come from the environment of that moment.
TEST(PermissionsStandIn, ScreenAndInputFollowTheDisplay) {
  auto permissions = create_stand_in();
  {
    ScopedEnv display("DISPLAY", nullptr);
    EXPECT_FALSE(permissions->screen_recording());
    EXPECT_FALSE(permissions->request_screen_recording());
    EXPECT_FALSE(permissions->accessibility());
  }

  auto xvfb = capture::testing::Xvfb::start(640, 480);
  // Stops here without a server, as the expectations below need a display that opens and offers
  // XTEST.
  ASSERT_TRUE(xvfb) << xvfb.error().message;
  EXPECT_TRUE(permissions->screen_recording());
  EXPECT_TRUE(permissions->request_screen_recording());
  EXPECT_TRUE(permissions->accessibility());

  // Turns off recording only: the display still opens, so accessibility stays granted.
  ScopedEnv refused("TAVLO_SCREEN_RECORDING", "denied");
  EXPECT_FALSE(permissions->screen_recording());
  EXPECT_TRUE(permissions->accessibility());
}

TEST(PermissionsStandIn, DiskAndAutomationComeFromTheFixture) {
  struct Case {
    const char* value;
    Automation automation;
    bool disk;
  };
  auto permissions = create_stand_in();
  // One value feeds both variables. Disk access knows only "allowed", so "denied" and "notAsked"
  // are plain refusals there. "Allowed" checks that case matters, and null that an unset variable
  // acts like an empty one.
  for (auto [value, automation, disk] :
       {Case{nullptr, Automation::unknown, false}, Case{"allowed", Automation::allowed, true},
        Case{"denied", Automation::denied, false}, Case{"notAsked", Automation::notAsked, false},
        Case{"Allowed", Automation::unknown, false}, Case{"", Automation::unknown, false}}) {
    ScopedEnv automationFixture("TAVLO_AUTOMATION", value);
    ScopedEnv diskFixture("TAVLO_FULL_DISK_ACCESS", value);
    EXPECT_EQ(permissions->automation(false), automation) << (value ? value : "(none)");
    // Nobody is there to answer a prompt.
    EXPECT_EQ(permissions->automation(true), automation) << (value ? value : "(none)");
    EXPECT_EQ(permissions->full_disk_access(), disk) << (value ? value : "(none)");
  }
}

TEST(PermissionsStandIn, OpeningASettingsPageIsRecordedAndFails) {
  auto permissions = create_stand_in();
  // The list is shared by the whole process and other tests may have added to it, so the test
  // counts from here instead of from zero.
  auto before = requested_pages().size();
  const std::string page =
      "x-apple.systempreferences:com.apple.preference.security?Privacy_AllFiles";
  auto opened = permissions->open_settings(page);
  // Must stop on success, because the next line reads the error.
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().message, kNoSystemSettings);
  auto pages = requested_pages();
  // Also makes sure that back() has an element to give.
  ASSERT_EQ(pages.size(), before + 1);
  EXPECT_EQ(pages.back(), page);
}

// Linux gates none of these behind a setting: what is granted is granted, and what is missing
// can't be asked for, so each says why instead.
TEST(LinuxPermissions, WhatIsMissingSaysWhyAndNothingCanBeAskedFor) {
  auto permissions = create_linux();
  // The user's own files are readable.
  EXPECT_TRUE(permissions->full_disk_access());
  EXPECT_EQ(permissions->unavailable(Kind::fullDiskAccess), std::nullopt);
  // Fails for whatever URL it gets, since the Linux backend doesn't look at it.
  EXPECT_FALSE(permissions->open_settings("x-apple.systempreferences:anything"));

  struct Case {
    const char* display;
    const char* reason;
  };
  // Unset and empty must give the same sentence. The last case needs display 97 to have no server
  // on the machine that runs the test.
  for (auto [display, reason] : {Case{nullptr, "There's no X display to show: DISPLAY isn't set."},
                                 Case{"", "There's no X display to show: DISPLAY isn't set."},
                                 Case{":97", "The X display :97 can't be opened."}}) {
    ScopedEnv noDisplay("DISPLAY", display);
    EXPECT_FALSE(permissions->screen_recording());
    EXPECT_FALSE(permissions->accessibility());
    // Both kinds share the reason, because the display is checked before XTEST is.
    EXPECT_EQ(permissions->unavailable(Kind::screenRecording), reason);
    EXPECT_EQ(permissions->unavailable(Kind::accessibility), reason);
  }

  auto xvfb = capture::testing::Xvfb::start(640, 480);
  ASSERT_TRUE(xvfb) << xvfb.error().message;
  EXPECT_TRUE(permissions->screen_recording());
  EXPECT_TRUE(permissions->accessibility());
  EXPECT_EQ(permissions->unavailable(Kind::screenRecording), std::nullopt);
  EXPECT_EQ(permissions->unavailable(Kind::accessibility), std::nullopt);
  // Turned off the way the capture is.
  ScopedEnv refused("TAVLO_SCREEN_RECORDING", "denied");
  // The server still runs here, so the refusal alone must account for both the answer and its
  // reason.
  EXPECT_FALSE(permissions->screen_recording());
  EXPECT_EQ(permissions->unavailable(Kind::screenRecording),
            "Screen recording is turned off for Tavlo (TAVLO_SCREEN_RECORDING=denied).");
}

TEST(LinuxPermissions, AutomationNeedsLogindAndItsTools) {
  auto permissions = create_linux();
  // A new, empty folder serves as both the tools folder and the whole PATH, so an installed
  // loginctl can't be found through either.
  char folder[] = "/tmp/tavlo-tools-XXXXXX";
  ASSERT_TRUE(::mkdtemp(folder));
  ScopedEnv tools("TAVLO_TOOLS_DIR", folder);
  ScopedEnv path("PATH", folder);
  // Without loginctl nothing can restart, shut down or log out.
  EXPECT_EQ(permissions->automation(false), Automation::unknown);
  // Asking must make no difference: there is nobody to prompt.
  EXPECT_EQ(permissions->automation(true), Automation::unknown);
  EXPECT_EQ(permissions->unavailable(Kind::automation),
            "Restart, shut down and log out need systemd-logind on this computer: loginctl isn't "
            "installed.");
  ::rmdir(folder);
}

TEST(PermissionsSelection, TheStandInOnlyWhenAskedFor) {
  ScopedEnv noDisplay("DISPLAY", nullptr);
  {
    // Clears any choice inherited from the shell running the tests, so create() falls back to
    // Linux.
    ScopedEnv none("TAVLO_PERMISSIONS", nullptr);
    EXPECT_TRUE(Permissions::create()->full_disk_access());
    EXPECT_TRUE(Permissions::create()->unavailable(Kind::screenRecording));
  }
  ScopedEnv standIn("TAVLO_PERMISSIONS", "stand-in");
  ScopedEnv disk("TAVLO_FULL_DISK_ACCESS", nullptr);
  EXPECT_FALSE(Permissions::create()->full_disk_access());
  // A Mac asks for whatever is missing.
  EXPECT_EQ(Permissions::create()->unavailable(Kind::screenRecording), std::nullopt);
}

}  // namespace
}  // namespace platform::permissions
