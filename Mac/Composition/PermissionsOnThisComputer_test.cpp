/*
 * Runs the permissions model over the app's real services, with DISPLAY unset and tool lookups
 * pointed at an empty folder, so that screen recording and automation are both refused for a known
 * reason while file access stays allowed.
 */
#include <gtest/gtest.h>

#include "Mac/Model/AppServices.h"
#include "Mac/Model/PermissionsModel.h"
#include "Mac/Model/testing/AppModelTesting.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_home.h"

namespace tavlo {
namespace {

using testing::ScopedEnv;

// The app's own services read this computer as it is: its files are the user's own, and what it
// lacks says why.
TEST(PermissionsOnThisComputer, FilesAreReadableAndWhatIsMissingSaysWhy) {
  testing::ensureApplication();
  testing::TempHome home;
  testing::TempDir noTools;
  // The environment is set before the services are made, so whatever they read while being built
  // already sees it.
  ScopedEnv display("DISPLAY", nullptr);
  ScopedEnv tools("TAVLO_TOOLS_DIR", noTools.path().c_str());
  ScopedEnv path("PATH", noTools.path().c_str());

  auto services = AppServices::system();
  PermissionsModel model(*services);
  EXPECT_TRUE(model.allowed(Permission::fullDiskAccess));
  EXPECT_FALSE(model.allowed(Permission::screenRecording));
  EXPECT_EQ(model.unavailable(Permission::screenRecording),
            "There's no X display to show: DISPLAY isn't set.");
  // The reason may arrive after this call returns, so the test spins until there is one; comparing
  // the text at once could find nothing.
  model.refreshAutomation(false);
  EXPECT_TRUE(
      testing::spinUntil([&] { return model.unavailable(Permission::automation).has_value(); }));
  EXPECT_EQ(model.unavailable(Permission::automation),
            "Restart, shut down and log out need systemd-logind on this computer: loginctl isn't "
            "installed.");
  EXPECT_FALSE(model.allowed(Permission::automation));
}

}  // namespace
}  // namespace tavlo
