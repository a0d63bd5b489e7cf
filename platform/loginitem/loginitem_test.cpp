#include "platform/loginitem/loginitem.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "tests/support/temp_home.h"

namespace platform::loginitem {
namespace {

using tavlo::testing::TempHome;

std::string entryText() {
  std::ifstream in(entryPath());
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(LoginItem, RegistersAndRemovesAnAutostartEntry) {
  TempHome home;
  EXPECT_EQ(entryPath(), home.path() + "/.config/autostart/com.velmora.tavlo.mac.desktop");
  EXPECT_FALSE(enabled());
  EXPECT_TRUE(disable());

  ASSERT_TRUE(enable("/opt/My Apps/Tavlo.app/Contents/MacOS/Tavlo"));
  EXPECT_TRUE(enabled());
  EXPECT_NE(entryText().find("\nExec=\"/opt/My Apps/Tavlo.app/Contents/MacOS/Tavlo\"\n"),
            std::string::npos);

  ASSERT_TRUE(disable());
  EXPECT_FALSE(enabled());
  EXPECT_FALSE(std::filesystem::exists(entryPath()));
}

TEST(LoginItem, QuotesTheProgramForTheExecLine) {
  TempHome home;
  ASSERT_TRUE(enable(R"(/a "b" $c `d` \e 100%/Tavlo)"));
  EXPECT_NE(entryText().find(R"(Exec="/a \\"b\\" \\$c \\`d\\` \\\\e 100%%/Tavlo")"),
            std::string::npos)
      << entryText();
}

TEST(LoginItem, AnEntrySwitchedOffByTheDesktopIsNotEnabled) {
  TempHome home;
  struct Case {
    const char* entry;
    bool enabled;
  };
  for (auto [entry, expected] : {
           Case{"[Desktop Entry]\nType=Application\nHidden=true\n", false},
           Case{"[Desktop Entry]\nX-GNOME-Autostart-enabled = false\n", false},
           Case{"[Desktop Entry]\nHidden=false\n", true},
           Case{"[Other]\nHidden=true\n[Desktop Entry]\nExec=x\n", true},
           Case{"not an entry\n", false},
       }) {
    std::filesystem::create_directories(std::filesystem::path(entryPath()).parent_path());
    std::ofstream(entryPath()) << entry;
    EXPECT_EQ(enabled(), expected) << entry;
  }
}

}  // namespace
}  // namespace platform::loginitem
