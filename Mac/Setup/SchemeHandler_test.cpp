#include "Mac/Setup/SchemeHandler.h"

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/scoped_env.h"
#include "tests/support/temp_home.h"

namespace tavlo {
namespace {

using testing::readText;
using testing::ScopedEnv;

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// A temporary home, and the fake xdg-mime, standing for the desktop's choice of handlers, that
// records its calls.
class SchemeHandlerTest : public ::testing::Test {
 protected:
  std::string log() const { return home_.path() + "/xdg-mime.log"; }
  std::vector<std::string> calls() const { return lines(readText(log())); }
  std::string entryText() const { return readText(SchemeHandler::entryPath()); }

  testing::TempHome home_;
  ScopedEnv tools_{"TAVLO_TOOLS_DIR", TAVLO_SOURCE_DIR "/tests/fixtures/xdg-mime"};
  ScopedEnv log_{"XDG_MIME_LOG", log().c_str()};
  ScopedEnv fail_{"XDG_MIME_FAIL", nullptr};
  ScopedEnv data_{"XDG_DATA_HOME", nullptr};
};

TEST_F(SchemeHandlerTest, TheEntryOpensTheProgramWithTheLinkAndNamesTheScheme) {
  // Quotes, a dollar, a backslash and a percent in the path stay one argument, never a field code.
  EXPECT_EQ(SchemeHandler::entry("/Apps/My \"T\" $1 100%\\x.app/Contents/MacOS/Tavlo"),
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Name=Tavlo\n"
            "Exec=\"/Apps/My \\\\\"T\\\\\" \\\\$1 100%%\\\\\\\\x.app/Contents/MacOS/Tavlo\" %u\n"
            "MimeType=x-scheme-handler/tavlo;\n"
            "NoDisplay=true\n");
  // A path that needs no quotes gets none: xdg-open without a desktop of its own reads the
  // command as the line's first word.
  EXPECT_NE(SchemeHandler::entry("/opt/Tavlo-2.app/Contents/MacOS/Tavlo")
                .find("\nExec=/opt/Tavlo-2.app/Contents/MacOS/Tavlo %u\n"),
            std::string::npos);
  EXPECT_EQ(SchemeHandler::entryPath(),
            home_.path() + "/.local/share/applications/com.velmora.tavlo.mac.desktop");
  {
    ScopedEnv data("XDG_DATA_HOME", "/elsewhere/share");
    EXPECT_EQ(SchemeHandler::entryPath(),
              "/elsewhere/share/applications/com.velmora.tavlo.mac.desktop");
  }
  // The base directory rules ignore a relative place.
  ScopedEnv relative("XDG_DATA_HOME", "share");
  EXPECT_EQ(SchemeHandler::entryPath(),
            home_.path() + "/.local/share/applications/com.velmora.tavlo.mac.desktop");
}

TEST_F(SchemeHandlerTest, BecomesTheDefaultOnceAndFollowsTheBundleWhenItMoves) {
  const std::string first = "/Applications/Tavlo.app/Contents/MacOS/Tavlo";
  SchemeHandler::ensure(first);
  EXPECT_EQ(entryText(), SchemeHandler::entry(first));
  EXPECT_EQ(calls(), std::vector<std::string>{
                         "default com.velmora.tavlo.mac.desktop x-scheme-handler/tavlo"});
  EXPECT_NE(home_.logText().find("links: the desktop hands tavlo: links to Tavlo"),
            std::string::npos);

  // The entry as it should be: nothing to do, no tool run.
  std::filesystem::remove(log());
  auto written = std::filesystem::last_write_time(SchemeHandler::entryPath());
  SchemeHandler::ensure(first);
  EXPECT_EQ(std::filesystem::last_write_time(SchemeHandler::entryPath()), written);
  EXPECT_EQ(calls(), std::vector<std::string>{});

  // The bundle moved: the entry names the new place, and is the default again.
  const std::string moved = home_.path() + "/Apps/Tavlo.app/Contents/MacOS/Tavlo";
  SchemeHandler::ensure(moved);
  EXPECT_EQ(entryText(), SchemeHandler::entry(moved));
  EXPECT_EQ(calls(), std::vector<std::string>{
                         "default com.velmora.tavlo.mac.desktop x-scheme-handler/tavlo"});
}

TEST_F(SchemeHandlerTest, WhatCantBeDoneIsLoggedAndTheEntryStays) {
  ScopedEnv fail("XDG_MIME_FAIL", "1");
  SchemeHandler::ensure("/T.app/Contents/MacOS/Tavlo");
  EXPECT_EQ(entryText(), SchemeHandler::entry("/T.app/Contents/MacOS/Tavlo"));
  EXPECT_NE(home_.logText().find("links: xdg-mime failed with status 4"), std::string::npos);

  // No xdg-mime at all.
  std::filesystem::remove(SchemeHandler::entryPath());
  testing::TempDir empty;
  ScopedEnv noTools("TAVLO_TOOLS_DIR", empty.path().c_str());
  ScopedEnv path("PATH", empty.path().c_str());
  SchemeHandler::ensure("/T.app/Contents/MacOS/Tavlo");
  EXPECT_NE(home_.logText().find("links: xdg-mime isn't installed"), std::string::npos);
}

}  // namespace
}  // namespace tavlo
