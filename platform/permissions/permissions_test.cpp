#include "platform/permissions/permissions.h"

#include <cstdlib>

#include <gtest/gtest.h>

#include "platform/capture/testing/xvfb.h"

namespace platform::permissions {
namespace {

// Sets an environment variable for one scope, and puts back what was there.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    value ? ::setenv(name, value, 1) : ::unsetenv(name);
  }
  ~ScopedEnv() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(PermissionsStandIn, ScreenAndInputFollowTheDisplay) {
  auto permissions = create_stand_in();
  {
    ScopedEnv display("DISPLAY", nullptr);
    EXPECT_FALSE(permissions->screen_recording());
    EXPECT_FALSE(permissions->request_screen_recording());
    EXPECT_FALSE(permissions->accessibility());
  }

  auto xvfb = capture::testing::Xvfb::start(640, 480);
  ASSERT_TRUE(xvfb) << xvfb.error().message;
  EXPECT_TRUE(permissions->screen_recording());
  EXPECT_TRUE(permissions->request_screen_recording());
  EXPECT_TRUE(permissions->accessibility());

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
  auto before = requested_pages().size();
  const std::string page =
      "x-apple.systempreferences:com.apple.preference.security?Privacy_AllFiles";
  auto opened = permissions->open_settings(page);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().message, kNoSystemSettings);
  auto pages = requested_pages();
  ASSERT_EQ(pages.size(), before + 1);
  EXPECT_EQ(pages.back(), page);
}

}  // namespace
}  // namespace platform::permissions
