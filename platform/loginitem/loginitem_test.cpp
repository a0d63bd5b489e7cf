/*
 * The tests work on real files under a temporary home, so registering, switching off and removing
 * are checked by what is on disk and by what enabled() then answers. The settings test also swaps
 * the desktops' programs for shell scripts that record how they were called. For that it changes
 * environment variables of the whole process, and sets PATH back at its end.
 */
#include "platform/loginitem/loginitem.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "platform/workspace/workspace.h"
#include "tests/support/files.h"
#include "tests/support/temp_home.h"
#include "tests/support/wait.h"

namespace platform::loginitem {
namespace {

using tavlo::testing::TempDir;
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
  // The line breaks on both sides pin the whole line: the spaces in the path stay as they are,
  // held together by the quotes.
  EXPECT_NE(entryText().find("\nExec=\"/opt/My Apps/Tavlo.app/Contents/MacOS/Tavlo\"\n"),
            std::string::npos);

  ASSERT_TRUE(disable());
  EXPECT_FALSE(enabled());
  EXPECT_FALSE(std::filesystem::exists(entryPath()));
}

TEST(LoginItem, QuotesTheProgramForTheExecLine) {
  TempHome home;
  ASSERT_TRUE(enable(R"(/a "b" $c `d` \e 100%/Tavlo)"));
  // Quotes, dollar and backticks each get two backslashes, the single backslash becomes four and
  // the percent sign is doubled.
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
    // An output stream creates no folders, so the parent is made first. Each case then overwrites
    // the entry of the one before.
    std::filesystem::create_directories(std::filesystem::path(entryPath()).parent_path());
    std::ofstream(entryPath()) << entry;
    EXPECT_EQ(enabled(), expected) << entry;
  }
}

// The login-items settings on each desktop, with recording fakes in place of the desktops'
// programs and of xdg-open: one line "<program> <arguments>" per start.
TEST(LoginItem, OpensTheDesktopsStartupSettingsElseTheAutostartFolder) {
  TempHome home;
  TempDir tools;
  // The record lies among the fakes, so clearing that folder between cases also removes the lines
  // of the case before.
  std::string ran = tools.path() + "/ran";
  auto fake = [&](const std::string& name) {
    // Without arguments the line still ends in the space after the name, which is why the GNOME
    // case expects one.
    std::ofstream(tools.path() + "/" + name)
        << "#!/bin/sh\necho \"" << name << " $*\" >> '" << ran << "'\n";
    std::filesystem::permissions(tools.path() + "/" + name, std::filesystem::perms::owner_all);
  };
  // Copied before PATH is pointed at a folder the test never creates, which keeps programs
  // installed on the machine out of a PATH search. The fakes still run, as they name /bin/sh by
  // its full path and echo is built into it.
  std::string path = std::getenv("PATH");
  ::setenv("TAVLO_TOOLS_DIR", tools.path().c_str(), 1);
  ::setenv("PATH", (tools.path() + "/none").c_str(), 1);

  std::string folder = workspace::file_uri(home.path() + "/.config/autostart");
  struct Case {
    const char* desktop;  // nullptr: not set
    std::vector<std::string> installed;
    std::string started;  // empty: nothing could be
  };
  for (const auto& c : {
           Case{"ubuntu:GNOME", {"gnome-session-properties"}, "gnome-session-properties "},
           Case{"KDE",
                {"systemsettings", "gnome-session-properties"},
                "systemsettings kcm_autostart"},
           Case{"X-Cinnamon", {"cinnamon-settings"}, "cinnamon-settings startup"},
           // Another desktop's settings are never opened in its place.
           Case{"XFCE", {"gnome-session-properties", "xdg-open"}, "xdg-open " + folder},
           Case{nullptr, {"xdg-open"}, "xdg-open " + folder},
           Case{"", {"xdg-open"}, "xdg-open " + folder},
           Case{"MATE", {}, ""},
       }) {
    SCOPED_TRACE(c.desktop ? c.desktop : "(unset)");
    // Removed for each case, so that the folder check below proves open_settings() made it.
    std::filesystem::remove_all(home.path() + "/.config");
    for (const auto& entry : std::filesystem::directory_iterator(tools.path()))
      std::filesystem::remove(entry.path());
    for (const auto& name : c.installed) fake(name);
    if (c.desktop)
      ::setenv("XDG_CURRENT_DESKTOP", c.desktop, 1);
    else
      ::unsetenv("XDG_CURRENT_DESKTOP");

    auto opened = open_settings();
    if (c.started.empty()) {
      EXPECT_FALSE(opened);
      continue;
    }
    ASSERT_TRUE(opened) << opened.error().message;
    // The program is started without waiting for it, so its line may appear only after the call
    // has returned.
    EXPECT_TRUE(tavlo::testing::eventually([&] {
      return tavlo::testing::readText(ran) == c.started + "\n";
    })) << tavlo::testing::readText(ran);
    // The folder shown exists, even before anything was registered.
    if (c.started.starts_with("xdg-open")) {
      EXPECT_TRUE(std::filesystem::is_directory(home.path() + "/.config/autostart"));
    }
  }
  ::unsetenv("XDG_CURRENT_DESKTOP");
  ::unsetenv("TAVLO_TOOLS_DIR");
  ::setenv("PATH", path.c_str(), 1);
}

}  // namespace
}  // namespace platform::loginitem
