/*
 * Tests what a permission row decides and how its widget shows it. The state tests call
 * PermissionRowState directly with plain values and need no widgets. The widget tests share a
 * fixture with recording services: they set the services' flags, build a PermissionsModel on them
 * and rows on the model, and then check the row's state, its labels, the recorded calls or a saved
 * screenshot.
 */
#include "Mac/UI/Common/PermissionRow.h"

#include <gtest/gtest.h>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "Mac/Model/PermissionsModel.h"
#include "Mac/Model/testing/AppModelTesting.h"
#include "Mac/UI/Common/testing/Backdrop.h"
#include "Mac/UI/testing/Screenshot.h"
#include "tests/support/temp_home.h"

namespace tavlo {
namespace {

using Control = PermissionRowState::Control;

// One line of the table below: the permission, the grant and the asked flag go in, and the last
// four fields are what make() has to return for them.
struct StateCase {
  Permission permission;
  bool granted;
  bool asked;
  Control control;
  const char* button;
  bool hint;
  bool relaunch;
};

TEST(PermissionRowState, FollowsTheGrantAndWhetherItWasAskedFor) {
  for (auto c : {
           // A grant hides the hint even once asked for.
           StateCase{Permission::screenRecording, true, true, Control::allowed, "", false, false},
           StateCase{Permission::screenRecording, false, false, Control::allow, "Allow…", false,
                     false},
           StateCase{Permission::screenRecording, false, true, Control::openSettings,
                     "Open Settings…", true, true},
           // Only screen recording offers to quit and reopen.
           StateCase{Permission::accessibility, false, true, Control::openSettings,
                     "Open Settings…", true, false},
           StateCase{Permission::fullDiskAccess, false, true, Control::openSettings,
                     "Open Settings…", true, false},
           StateCase{Permission::automation, false, true, Control::openSettings, "Open Settings…",
                     true, false},
           StateCase{Permission::automation, true, false, Control::allowed, "", false, false},
       }) {
    std::set<Permission> asked;
    if (c.asked) asked.insert(c.permission);
    // Another permission asked for changes nothing here.
    asked.insert(c.permission == Permission::automation ? Permission::accessibility
                                                        : Permission::automation);
    auto state = PermissionRowState::make(c.permission, c.granted, asked, std::nullopt);
    std::string name(permissionInfo(c.permission).rawValue);
    EXPECT_EQ(state.control, c.control) << name;
    EXPECT_EQ(state.buttonTitle, c.button) << name;
    EXPECT_EQ(state.showsHint, c.hint) << name;
    // The text and its flag have to agree: make() fills the hint only on the path that also shows
    // it.
    EXPECT_EQ(state.hint.empty(), !c.hint) << name;
    EXPECT_EQ(state.showsRelaunch, c.relaunch) << name;
    EXPECT_EQ(state.showsOptionalBadge, permissionInfo(c.permission).isOptional) << name;
  }
}

// What the computer can't give has no button and no hint: its reason takes their place, until
// the permission is there after all.
TEST(PermissionRowState, APermissionThisComputerCantGiveSaysWhyInsteadOfOfferingAButton) {
  const std::string why = "Restart, shut down and log out need systemd-logind.";
  // The reason is tested before the asked set, so both rounds expect the same result.
  for (bool asked : {false, true}) {
    std::set<Permission> list;
    if (asked) list.insert(Permission::automation);
    auto state = PermissionRowState::make(Permission::automation, false, list, std::nullopt, why);
    EXPECT_EQ(state.control, Control::unavailable);
    EXPECT_EQ(state.buttonTitle, "");
    EXPECT_FALSE(state.showsHint);
    EXPECT_EQ(state.unavailableReason, why);
    // The badge is still there because make() sets it before it looks at the grant or the reason.
    EXPECT_TRUE(state.showsOptionalBadge);
  }
  // The same reason is passed again, now with a grant: the grant wins and the reason is dropped.
  auto granted = PermissionRowState::make(Permission::automation, true, {}, std::nullopt, why);
  EXPECT_EQ(granted.control, Control::allowed);
  EXPECT_EQ(granted.unavailableReason, "");
}

TEST(PermissionRowState, TheAccessibilityHintNamesThePageOfTheSystemVersion) {
  const std::string older = "In System Settings, turn on **Tavlo** under Accessibility.";
  const std::string newer =
      "In System Settings, turn on **Tavlo** under Device Control and Data Access.";
  // The first pair spells out the type, and the braces after it convert to it. Its empty version
  // stands for an unknown system. 26.9.9 and 27.0.0 sit on either side of the limit: the major
  // number decides, although the minor and patch numbers of the older one are larger.
  for (auto [version, hint] : {std::pair{std::optional<SystemVersion>{}, older},
                               {SystemVersion{26, 9, 9}, older},
                               {SystemVersion{27, 0, 0}, newer},
                               {SystemVersion{27, 0, 1}, newer},
                               {SystemVersion{28, 0, 0}, newer}}) {
    EXPECT_EQ(PermissionRowState::hintText(Permission::accessibility, version), hint);
  }
}

class PermissionRowTest : public ::testing::Test {
 protected:
  // Runs before each test's body, because Qt can't construct a QWidget without a QApplication.
  PermissionRowTest() { testing::ensureWidgetApplication(); }

  testing::TempHome home;
  testing::RecordingServices services;
};

TEST_F(PermissionRowTest, AskingTurnsTheButtonIntoOpenSettingsWithAHintUntilGranted) {
  // Set before the model and the row are built, so that the row's first render already finds the
  // permission missing.
  services.disk = false;
  PermissionsModel model(services);
  std::set<Permission> asked;
  PermissionRow row(model, Permission::fullDiskAccess, asked, std::nullopt);
  testing::paintWhite(row);
  // The row has no parent to size it, so the test gives it a fixed width and the height its layout
  // asks for.
  row.resize(520, row.sizeHint().height());
  row.show();

  EXPECT_EQ(row.button()->text(), "Allow…");
  EXPECT_TRUE(row.button()->isVisible());
  EXPECT_FALSE(row.state().showsHint);
  testing::saveScreenshot(row, "permission-row-allow");

  // Drops what was recorded up to here, so that the list compared below holds only the calls of
  // the two presses.
  services.calls.clear();
  row.button()->click();
  // The row wrote into the test's own set, which it holds by reference.
  EXPECT_EQ(asked, std::set<Permission>{Permission::fullDiskAccess});
  EXPECT_EQ(row.button()->text(), "Open Settings…");
  EXPECT_TRUE(row.state().showsHint);
  // findChildren() searches the whole tree, so it also finds the hint label inside its card. The
  // text format is checked as well, since the bold product name relies on Markdown.
  auto hint = row.findChildren<QLabel*>();
  EXPECT_TRUE(std::any_of(hint.begin(), hint.end(), [](QLabel* label) {
    return label->isVisible() && label->textFormat() == Qt::MarkdownText &&
           label->text().contains("under Full Disk Access");
  }));
  // The hint makes the row taller; a row shown alone has no layout to grow it.
  row.resize(520, row.sizeHint().height());
  testing::saveScreenshot(row, "permission-row-open-settings");
  // Pressing again asks again.
  row.button()->click();
  // Two presses give two equal entries: the first came from "Allow…", the second from "Open
  // Settings…", and both end in the same request.
  const std::string page =
      "open x-apple.systempreferences:com.apple.preference.security?Privacy_AllFiles";
  EXPECT_EQ(services.calls, (std::vector<std::string>{page, page}));

  services.disk = true;
  // Nothing is called on the row itself. The refresh makes the model notice the new flag, and its
  // change signal redraws the row.
  model.refresh();
  EXPECT_EQ(row.state().control, Control::allowed);
  EXPECT_FALSE(row.button()->isVisible());
  EXPECT_FALSE(row.state().showsHint);
  testing::saveScreenshot(row, "permission-row-allowed");
}

TEST_F(PermissionRowTest, APermissionThisComputerCantGiveShowsItsReasonAndNoButton) {
  services.screen = false;
  // Markup in the reason is shown as it stands.
  const std::string why = "The X display **:97** can't be opened.";
  // The reason is filed under the row's own permission; render() asks the model for it by that
  // key.
  services.unavailableReasons = {{Permission::screenRecording, why}};
  PermissionsModel model(services);
  std::set<Permission> asked;
  PermissionRow row(model, Permission::screenRecording, asked, std::nullopt);
  testing::paintWhite(row);
  row.resize(520, row.sizeHint().height());
  row.show();
  EXPECT_FALSE(row.button()->isVisible());
  auto labels = row.findChildren<QLabel*>();
  EXPECT_TRUE(std::any_of(labels.begin(), labels.end(), [](QLabel* label) {
    return label->isVisible() && label->text() == "Not available";
  }));
  // The label has to hold the reason unchanged and in plain text format, or the asterisks would
  // turn into bold type.
  EXPECT_TRUE(std::any_of(labels.begin(), labels.end(), [&](QLabel* label) {
    return label->isVisible() && label->textFormat() == Qt::PlainText &&
           label->text() == QString::fromStdString(why);
  }));
  testing::saveScreenshot(row, "permission-row-not-available");

  services.screen = true;
  model.refresh();
  EXPECT_EQ(row.state().control, Control::allowed);
  // The label pointers from before the refresh are still good: the row keeps its widgets and only
  // hides them.
  EXPECT_FALSE(std::any_of(labels.begin(), labels.end(), [](QLabel* label) {
    return label->isVisible() && label->text() == "Not available";
  }));
}

TEST_F(PermissionRowTest, TheScreenRecordingHintOffersToQuitAndReopen) {
  services.screen = false;
  PermissionsModel model(services);
  // Starting with the permission in the set stands for an earlier press, so the row opens with its
  // hint and the relaunch line.
  std::set<Permission> asked{Permission::screenRecording};
  PermissionRow row(model, Permission::screenRecording, asked, std::nullopt);
  QPushButton* reopen = nullptr;
  // The row holds two push buttons, so the one wanted is picked by its text. click() works
  // although the row was never shown.
  for (auto* button : row.findChildren<QPushButton*>()) {
    if (button->text() == "Quit & Reopen Tavlo") reopen = button;
  }
  ASSERT_NE(reopen, nullptr);
  services.calls.clear();
  reopen->click();
  // Exactly one call is expected: this button relaunches and doesn't ask for the permission again.
  EXPECT_EQ(services.calls, std::vector<std::string>{"relaunch"});
}

// The list the settings window and the setup assistant show: one row per permission.
TEST_F(PermissionRowTest, ScreenshotOfTheList) {
  services.screen = true;
  services.accessible = false;
  services.disk = false;
  PermissionsModel model(services);
  // With accessibility asked for and full disk access not, the picture holds a row with a hint and
  // one with an "Allow…" button.
  std::set<Permission> asked{Permission::accessibility};
  // Declared after the model and the set, so it is destroyed before them, and its child rows with
  // it. The rows refer to both.
  QWidget list;
  testing::paintWhite(list);
  auto* column = new QVBoxLayout(&list);
  column->setContentsMargins(20, 20, 20, 20);
  column->setSpacing(18);
  for (auto permission : kAllPermissions) {
    // All rows share one set, as the constructor intends for a list.
    column->addWidget(new PermissionRow(model, permission, asked, std::nullopt, &list));
  }
  // The height is read only now, since the size hint depends on the rows added above.
  list.resize(560, list.sizeHint().height());
  list.show();
  EXPECT_FALSE(testing::saveScreenshot(list, "permission-rows").empty());
}

}  // namespace
}  // namespace tavlo
