/*
 * Runs the shutdown functions against fake services on private message buses, so no real logind or
 * desktop is asked. Each test starts a bus, puts fakes on it under the real service names, and
 * checks the returned errors and, in two tests, the recorded calls. The error code is checked
 * throughout because it separates a missing service from a refusal.
 */
#include "platform/power/shutdown.h"

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/power/testing/fake_bus.h"

namespace platform::power {
namespace {

using testing::FakeService;
using testing::PrivateBus;
using Strings = std::vector<std::string>;

constexpr const char* kLogind = "org.freedesktop.login1";

TEST(Shutdown, AsksLogindFirstAndTakesOnlyAPlainYes) {
  PrivateBus bus(PrivateBus::Kind::system);
  ASSERT_FALSE(bus.address().empty()) << "dbus-daemon did not start";
  std::string answer;
  // `answer` is captured by reference, so changing it between calls changes what the same fake
  // replies.
  FakeService logind(bus.address(), kLogind, [&](const std::string&) {
    return FakeService::Reply{std::nullopt, answer};
  });

  struct Case {
    const char* answer;
    const char* refusal;  // nullptr: allowed
  };
  for (const auto& c : {Case{"yes", nullptr},
                        Case{"challenge", "this Mac wants a password at its screen to restart"},
                        Case{"no", "this Mac doesn't let Tavlo restart it"},
                        Case{"na", "this Mac doesn't let Tavlo restart it"}}) {
    answer = c.answer;
    auto may = may_shut_down(Shutdown::restart);
    EXPECT_EQ(may.ok(), c.refusal == nullptr) << c.answer;
    if (!may.ok()) {
      EXPECT_EQ(may.error().message, c.refusal);
      EXPECT_EQ(may.error().code, 0) << "a refusal, not a missing service";
    }
  }
  // Back to "yes", since the loop left it at "na".
  answer = "yes";
  // These three calls and the four in the loop make up the seven entries expected below, in order.
  // The `false` after Reboot and PowerOff is the interactive argument.
  ASSERT_TRUE(may_shut_down(Shutdown::powerOff));
  ASSERT_TRUE(shut_down(Shutdown::restart));
  ASSERT_TRUE(shut_down(Shutdown::powerOff));
  // Never interactive: nobody at the Mac is there to type a password for the phone.
  EXPECT_EQ(logind.calls(), (Strings{"org.freedesktop.login1.Manager.CanReboot",
                                     "org.freedesktop.login1.Manager.CanReboot",
                                     "org.freedesktop.login1.Manager.CanReboot",
                                     "org.freedesktop.login1.Manager.CanReboot",
                                     "org.freedesktop.login1.Manager.CanPowerOff",
                                     "org.freedesktop.login1.Manager.Reboot false",
                                     "org.freedesktop.login1.Manager.PowerOff false"}));
}

TEST(Shutdown, SaysSoWhenNothingCanShutTheMachineDown) {
  {
    // A bus, but no logind on it.
    PrivateBus bus(PrivateBus::Kind::system);
    ASSERT_FALSE(bus.address().empty());
    // Both calls are made before the loop body starts; the question and the action must fail alike
    // when logind's name has no owner.
    for (auto result : {may_shut_down(Shutdown::restart), shut_down(Shutdown::powerOff)}) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().code, kNothingOffersIt);
    }
    EXPECT_EQ(may_shut_down(Shutdown::powerOff).error().message,
              "nothing on this Mac can shut it down");
  }
  // No bus at all.
  const char* earlier = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
  // Copied because `setenv` may invalidate the pointer that `getenv` returned.
  std::string kept = earlier ? earlier : "";
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
  // The result is only stored here and checked after the variable is restored, so a failing
  // assertion cannot leave the dead address behind for later tests.
  auto result = may_shut_down(Shutdown::restart);
  if (earlier) {
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", kept.c_str(), 1);
  } else {
    ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  }
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, kNothingOffersIt);
  EXPECT_EQ(result.error().message, "nothing on this Mac can restart it");
}

TEST(Shutdown, TheRefusalOfLogindsRebootIsAFailure) {
  PrivateBus bus(PrivateBus::Kind::system);
  ASSERT_FALSE(bus.address().empty());
  // The first field of the reply is an error name, here one that `nobody_there` does not match, so
  // the failure must carry code 0 and the "couldn't restart" wording.
  FakeService logind(bus.address(), kLogind, [](const std::string&) {
    return FakeService::Reply{"org.freedesktop.DBus.Error.AccessDenied", std::nullopt};
  });
  auto result = shut_down(Shutdown::restart);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, 0);
  EXPECT_EQ(result.error().message, "couldn't restart this Mac: refused by the test");
}

// The dialogs: GNOME's session manager where it runs (also MATE's and Cinnamon's, which speak its
// interface), else KDE's logout prompt; none on the bus is said as such, and a session manager
// that refuses is a failure, not a reason to try another.
TEST(ShutdownDialog, ShowsTheSessionsOwnDialog) {
  PrivateBus bus(PrivateBus::Kind::session);
  ASSERT_FALSE(bus.address().empty());
  // No dialog service is on the bus yet, so both kinds run through the whole table and end in
  // `kNothingOffersIt`.
  for (auto kind : {Shutdown::restart, Shutdown::powerOff}) {
    auto none = show_shutdown_dialog(kind);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().code, kNothingOffersIt);
  }
  EXPECT_EQ(show_shutdown_dialog(Shutdown::powerOff).error().message,
            "this Mac has no shut-down dialog to show");

  auto plain = [](const std::string&) { return FakeService::Reply{}; };
  {
    // With KDE's prompt alone, the call to GNOME's name finds no owner and the search moves on.
    FakeService kde(bus.address(), "org.kde.LogoutPrompt", plain);
    ASSERT_TRUE(show_shutdown_dialog(Shutdown::restart));
    ASSERT_TRUE(show_shutdown_dialog(Shutdown::powerOff));
    EXPECT_EQ(kde.calls(), (Strings{"org.kde.LogoutPrompt.promptReboot",
                                    "org.kde.LogoutPrompt.promptShutDown"}));

    // Joins the bus while KDE's fake is still there, so the next calls show which of the two is
    // preferred.
    FakeService gnome(bus.address(), "org.gnome.SessionManager", plain);
    ASSERT_TRUE(show_shutdown_dialog(Shutdown::restart));
    ASSERT_TRUE(show_shutdown_dialog(Shutdown::powerOff));
    EXPECT_EQ(gnome.calls(),
              (Strings{"org.gnome.SessionManager.Reboot", "org.gnome.SessionManager.Shutdown"}));
    // Still the two calls from before GNOME's fake appeared: KDE's was not asked again.
    EXPECT_EQ(kde.calls().size(), 2u);
  }
  // The scope above has ended the earlier fakes, so this one can take GNOME's name with a
  // different answer.
  FakeService refusing(bus.address(), "org.gnome.SessionManager", [](const std::string&) {
    return FakeService::Reply{"org.freedesktop.DBus.Error.AccessDenied", std::nullopt};
  });
  FakeService kde(bus.address(), "org.kde.LogoutPrompt", plain);
  auto refused = show_shutdown_dialog(Shutdown::restart);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, 0);
  EXPECT_EQ(refused.error().message, "the restart dialog couldn't be shown: refused by the test");
  // KDE's prompt was available and would have accepted, so an empty list shows that the refusal
  // stopped the search.
  EXPECT_TRUE(kde.calls().empty());
}

}  // namespace
}  // namespace platform::power
