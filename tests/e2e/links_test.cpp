// A tavlo: link opened by another program, the way the desktop opens links, reaching the Tavlo
// that runs.

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "tests/e2e/app_bundle.h"
#include "tests/support/files.h"
#include "tests/support/programs.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_home.h"
#include "tests/support/wait.h"

namespace tavlo {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::ScopedEnv;

TEST(Links, XdgOpenHandsATavloLinkToTheRunningApp) {
  if (!std::filesystem::exists("/usr/bin/xdg-open")) GTEST_SKIP() << "xdg-utils isn't installed";
  testing::TempHome home;
  // The desktop's own folders under the test's home, and no fake tools: the real xdg-mime.
  ScopedEnv data("XDG_DATA_HOME", nullptr);
  ScopedEnv config("XDG_CONFIG_HOME", nullptr);
  ScopedEnv desktop("XDG_CURRENT_DESKTOP", nullptr);
  ScopedEnv tools("TAVLO_TOOLS_DIR", nullptr);
  testing::AppBundle bundle(home.path(), R"([ "$1" = access-code ] && echo e2e-c0de)");
  bundle.launch();
  // The app declares itself the links' handler as it starts.
  auto entry = home.path() + "/.local/share/applications/com.velmora.tavlo.mac.desktop";
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(entry); })) << home.logText();

  // xdg-open only looks for a link's handler where there is a display to show it on; the copy
  // it starts draws nothing.
  testing::Process open("/usr/bin/xdg-open", {"tavlo://pair?pane=devices"},
                        {{"DISPLAY", ":99"},
                         {"BROWSER", std::nullopt},
                         {"QT_QPA_PLATFORM", "offscreen"},
                         {"TAVLO_LAUNCHD", "none"}});
  EXPECT_EQ(open.wait_exit(20s), 0) << open.out() << open.err();
  // The running copy took the command: it stored the pane it names and opened the pair window.
  EXPECT_TRUE(eventually([&] {
    return testing::readText(std::filesystem::path(home.path()) /
                             "Library/Preferences/com.velmora.tavlo.mac.plist")
               .find("<key>settingsPane</key>\n\t<string>devices</string>") != std::string::npos;
  })) << home.logText();
}

}  // namespace
}  // namespace tavlo
