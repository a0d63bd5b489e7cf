#include "platform/notificationcenter/notificationcenter.h"

#include <gtest/gtest.h>

namespace platform::notificationcenter {
namespace {

TEST(NotificationCenterStandIn, WithoutAScriptNotificationCenterIsNotRunning) {
  EXPECT_EQ(System::shared().center(), nullptr);
}

TEST(NotificationCenterStandIn, ClaimsOnlyWhatItsScriptDoes) {
  auto script = Script::create(tavlo::Rect{0, 0, 800, 600});
  auto banner = script->element("AXGroup", "AXNotificationCenterBanner", "Mail, Hello");
  banner->addAction("AXShowMenu");
  banner->addAction("AXPress", [] { return true; });
  auto field = script->element("AXTextField");

  // An action without an effect, one not offered, and focus or a value on what is no text field
  // all fail.
  EXPECT_FALSE(banner->perform("AXShowMenu"));
  EXPECT_FALSE(banner->perform("AXCancel"));
  EXPECT_TRUE(banner->perform("AXPress"));
  EXPECT_FALSE(banner->setFocused(true));
  EXPECT_FALSE(banner->setValue("x"));
  EXPECT_EQ(banner->actionNames(), (std::vector<std::string>{"AXShowMenu", "AXPress"}));

  // Typing goes nowhere until a field has the focus; then into it, pairs whole, lone halves as
  // replacement characters.
  script->typeUnits(u"lost");
  EXPECT_TRUE(field->setFocused(true));
  script->typeUnits(u"ok \U0001F602");
  script->typeUnits(std::u16string(1, char16_t(0xD83D)));
  EXPECT_EQ(field->text("AXValue"), "ok 😂\xEF\xBF\xBD");
  EXPECT_EQ(script->events(),
            (std::vector<std::string>{"perform AXPress on Mail, Hello", "type lost", "type ok 😂",
                                      "type \xEF\xBF\xBD"}));
}

}  // namespace
}  // namespace platform::notificationcenter
