/*
 * Checks the permission table and the model's requests and signals against a fake set of services
 * that records calls as text. Tests set the fake's answers, let the model read them, and then
 * compare the recorded calls or the number of signals. Automation answers arrive through the event
 * loop, so tests have to process events before they can see them, while the other flags are read
 * directly.
 */
#include "Mac/Model/PermissionsModel.h"

#include <gtest/gtest.h>
#include <QCoreApplication>

#include "Mac/Model/testing/AppModelTesting.h"
#include "tests/support/temp_home.h"

namespace tavlo {
namespace {

using Status = PermissionsModel::AutomationStatus;
using testing::RecordingServices;

// How the fake records the opening of a settings page; the anchor is added to it.
const std::string kPage = "open x-apple.systempreferences:com.apple.preference.security?";

TEST(Permission, RawValuesAreExactAndTheListsKeepTheirOrder) {
  for (auto permission : kAllPermissions) {
    EXPECT_EQ(permissionFromRawValue(permissionInfo(permission).rawValue), permission);
  }
  // Near misses: wrong case, an empty text, a leading space and a shortened name.
  for (const char* text : {"ScreenRecording", "AUTOMATION", "", " accessibility", "fullDisk"}) {
    EXPECT_EQ(permissionFromRawValue(text), std::nullopt) << text;
  }
  for (auto permission : kRequiredPermissions) EXPECT_FALSE(permissionInfo(permission).isOptional);
  for (auto permission : kOptionalPermissions) EXPECT_TRUE(permissionInfo(permission).isOptional);
  EXPECT_EQ(settingsPageURL(Permission::fullDiskAccess),
            "x-apple.systempreferences:com.apple.preference.security?Privacy_AllFiles");
}

class PermissionsModelTest : public ::testing::Test {
 protected:
  PermissionsModelTest() { testing::ensureApplication(); }

  // What `request` of `permission` did, with automation last read as `automation`.
  std::vector<std::string> requestCalls(Permission permission, Status automation) {
    services.calls.clear();
    services.automation = automation;
    model.refreshAutomation(false);
    // The answer reaches the model as a queued call, so events are processed until it shows.
    testing::spinUntil([&] { return model.automation() == automation; });
    // Drops what the check above recorded, leaving only the calls that `request` itself makes.
    services.calls.clear();
    model.request(permission);
    return services.calls;
  }

  // The order matters: the model reads `services` while it is built and keeps a reference to it,
  // so `services` must be made before it and destroyed after it.
  testing::TempHome home;
  RecordingServices services;
  PermissionsModel model{services};
};

TEST_F(PermissionsModelTest, EachPermissionIsAskedForInItsOwnWay) {
  // This also makes the fake's screen recording request return false, which sends the model on to
  // the page; with true below, the request is the only call.
  services.screen = false;
  EXPECT_EQ(
      requestCalls(Permission::screenRecording, Status::unknown),
      (std::vector<std::string>{"request screen recording", kPage + "Privacy_ScreenCapture"}));
  services.screen = true;
  EXPECT_EQ(requestCalls(Permission::screenRecording, Status::unknown),
            std::vector<std::string>{"request screen recording"});
  // The page opens even when the system prompted too.
  EXPECT_EQ(requestCalls(Permission::accessibility, Status::unknown),
            (std::vector<std::string>{"prompt accessibility", kPage + "Privacy_Accessibility"}));
  EXPECT_EQ(requestCalls(Permission::fullDiskAccess, Status::unknown),
            std::vector<std::string>{kPage + "Privacy_AllFiles"});
  // A refusal only the page can undo; otherwise the system may ask.
  EXPECT_EQ(requestCalls(Permission::automation, Status::denied),
            std::vector<std::string>{kPage + "Privacy_Automation"});
  // "automation asking" stands for a check with `ask` set, which lets the system prompt.
  EXPECT_EQ(requestCalls(Permission::automation, Status::notAsked),
            std::vector<std::string>{"automation asking"});
}

TEST_F(PermissionsModelTest, AutomationIsAllowedOnlyOnAYes) {
  int changes = 0;
  QObject::connect(&model, &PermissionsModel::automationChanged, [&] { ++changes; });
  // The model starts as unknown and each answer differs from the one before it, the last going
  // back to unknown, so four answers give four signals.
  for (auto [answer, allowed] : {std::pair{Status::allowed, true},
                                 {Status::denied, false},
                                 {Status::notAsked, false},
                                 {Status::unknown, false}}) {
    services.automation = answer;
    model.refreshAutomation(false);
    ASSERT_TRUE(testing::spinUntil([&] { return model.automation() == answer; }));
    EXPECT_EQ(model.allowed(Permission::automation), allowed);
  }
  EXPECT_EQ(changes, 4);
  model.refreshAutomation(false);
  // An equal answer changes nothing that could be waited for, so the queued call is delivered by
  // hand before counting again.
  QCoreApplication::sendPostedEvents();
  EXPECT_EQ(changes, 4);

  // The flags are set to differ, so a mix-up between screen recording and the other two would
  // show.
  services.screen = false;
  services.accessible = true;
  services.disk = true;
  model.refresh();
  EXPECT_FALSE(model.allowed(Permission::screenRecording));
  EXPECT_TRUE(model.allowed(Permission::accessibility));
  EXPECT_TRUE(model.allowed(Permission::fullDiskAccess));
}

// Where the computer can't give a permission, asking would do nothing: the model says why and
// asks nobody.
TEST_F(PermissionsModelTest, APermissionThisComputerCantGiveIsNeverAskedFor) {
  services.screen = false;
  services.unavailableReasons = {
      {Permission::screenRecording, "There's no X display to show: DISPLAY isn't set."},
      {Permission::automation, "Restart needs logind."}};
  // The fixture's model read its reasons before these were set, so a second one is built to pick
  // them up.
  PermissionsModel fresh(services);
  EXPECT_EQ(fresh.unavailable(Permission::screenRecording),
            "There's no X display to show: DISPLAY isn't set.");
  EXPECT_EQ(fresh.unavailable(Permission::accessibility), std::nullopt);
  // The fixture's model hasn't taken in the automation reason yet at this point, so it still asks.
  EXPECT_EQ(requestCalls(Permission::automation, Status::unknown),
            std::vector<std::string>{"automation asking"});

  fresh.refreshAutomation(false);
  // The status stays unknown here, so the reason is the only sign that the answer has arrived.
  ASSERT_TRUE(
      testing::spinUntil([&] { return fresh.unavailable(Permission::automation).has_value(); }));
  EXPECT_EQ(fresh.unavailable(Permission::automation), "Restart needs logind.");
  services.calls.clear();
  fresh.request(Permission::screenRecording);
  fresh.request(Permission::automation);
  // Both requests stop at the stored reason: no prompt, no page and no automation check.
  EXPECT_EQ(services.calls, std::vector<std::string>{});

  // The reason changes with the flag, and goes once the permission is there.
  int changes = 0;
  QObject::connect(&fresh, &PermissionsModel::screenRecordingChanged, [&] { ++changes; });
  services.unavailableReasons[Permission::screenRecording] = "The X display :1 can't be opened.";
  fresh.refresh();
  // The permission is still missing and only the text differs, which is enough for one signal.
  EXPECT_EQ(changes, 1);
  EXPECT_EQ(fresh.unavailable(Permission::screenRecording), "The X display :1 can't be opened.");
  services.screen = true;
  fresh.refresh();
  // The flag and the reason both change here, yet they share a single signal: 1 becomes 2, not 3.
  EXPECT_EQ(changes, 2);
  EXPECT_EQ(fresh.unavailable(Permission::screenRecording), std::nullopt);
}

}  // namespace
}  // namespace tavlo
