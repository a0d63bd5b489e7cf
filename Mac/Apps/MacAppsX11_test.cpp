// The application routes against a real X server with a window manager (openbox): small X
// applications started from desktop entries are listed, activated, hidden and quit.

#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "Mac/Apps/MacRoutes.h"
#include "Mac/Apps/testing/AppsTesting.h"
#include "platform/windows/testing/test_desktop.h"
#include "tests/support/programs.h"
#include "tests/support/temp_home.h"
#include "tests/support/wait.h"

namespace tavlo {
namespace {

using nlohmann::json;

// Gives each test its own home folder, a desktop with one 800 by 600 display, and desktop entries
// that start the fake X application. The tests call the route handlers directly, without a
// LocalAPI, and then poll the running list, because windows appear, move and close some time after
// a handler has answered.
class MacAppsX11 : public ::testing::Test {
 protected:
  void SetUp() override {
    // A window mapped while openbox is still starting may stay unmanaged and never be listed:
    // the applications are launched only once it takes windows in.
    auto desktop = platform::windows::testing::TestDesktop::start(
        {{"Main", {0, 0, 800, 600}, true}}, 0, home_.path());
    // A fatal failure here leaves SetUp at once and gtest skips the test body, so no test runs
    // without a desktop; TearDown still runs.
    ASSERT_TRUE(desktop) << desktop.error().message;
    desktop_ = std::move(desktop.value());
    ::setenv("XDG_DATA_HOME", (home_.path() + "/share").c_str(), 1);
    ::setenv("XDG_DATA_DIRS", (home_.path() + "/none").c_str(), 1);
    // The id org.example.Calc is none of the words the program is started with, so StartupWMClass
    // is what ties its window to this entry. The id "notes" is such a word, and that entry does
    // without.
    entry("org.example.Calc", "Calc", "calc Calc", "StartupWMClass=Calc\n");
    entry("notes", "notes", "notes Notes", "");
    entry("helper", "Helper", "helper Helper", "NoDisplay=true\n");
  }
  void TearDown() override {
    ::unsetenv("XDG_DATA_HOME");
    ::unsetenv("XDG_DATA_DIRS");
  }

  // Writes a desktop entry into the folder XDG_DATA_HOME points to. `args` goes before the window
  // title on the command line, and `extra` is appended as whole lines, so it must bring its own
  // line break.
  void entry(const std::string& id, const std::string& name, const std::string& args,
             const std::string& extra) {
    testing::writeText(home_.path() + "/share/applications/" + id + ".desktop",
                       "[Desktop Entry]\nType=Application\nName=" + name + "\nExec=" + FAKE_X_APP +
                           " " + args + " \"" + name + " window\" %U\n" + extra);
  }

  // The running list once `done` holds for it.
  json runningWhen(const std::function<bool(const json&)>& done) {
    // When the wait runs out, the last list read is returned all the same. Callers therefore check
    // the result again, which also makes a failure show the list's real content.
    json apps;
    testing::eventually([&] {
      // Going through text turns the route's ordered JSON into the plain kind the tests compare.
      apps = json::parse(MacRoutes::running().dump());
      return done(apps);
    });
    return apps;
  }
  static std::vector<std::string> ids(const json& apps) {
    std::vector<std::string> out;
    for (const auto& app : apps) out.push_back(app["bundleId"]);
    return out;
  }
  static json find(const json& apps, const std::string& id) {
    for (const auto& app : apps) {
      if (app["bundleId"] == id) return app;
    }
    // Null stands for an application that is not listed. Its "hidden" is null as well, equal to
    // neither true nor false, so a wait on either value goes on until the application is there.
    return json();
  }

  testing::TempHome home_;
  // Declared after `home_` and so destroyed before it: the desktop was started with that folder's
  // path.
  std::unique_ptr<platform::windows::testing::TestDesktop> desktop_;
};

// Takes two applications through their whole life in one test; each step relies on the state the
// one before it left.
TEST_F(MacAppsX11, LaunchListActivateHideAndQuitRealWindows) {
  EXPECT_EQ(MacRoutes::launch(
                testing::postRequest("/api/apps/launch", R"({"bundleId":"org.example.Calc"})"))
                .body,
            R"({"ok":true})");
  // The launch answer only says that the program was started; the application is listed once its
  // window is there.
  auto apps = runningWhen([](const json& apps) { return apps.size() == 1; });
  ASSERT_EQ(ids(apps), (std::vector<std::string>{"org.example.Calc"}));
  EXPECT_EQ(apps[0]["name"], "Calc");
  EXPECT_EQ(apps[0]["hidden"], false);
  EXPECT_EQ(apps[0]["path"], home_.path() + "/share/applications/org.example.Calc.desktop");

  // A new window takes the focus: the frontmost application comes first.
  EXPECT_EQ(
      MacRoutes::launch(testing::postRequest("/api/apps/launch", R"({"bundleId":"notes"})")).status,
      200);
  apps = runningWhen([](const json& apps) {
    return apps.size() == 2 && apps[0]["bundleId"] == "notes" && apps[0]["active"] == true;
  });
  // By name alone "Calc" would come before "notes", so this order shows that the active
  // application is sorted first.
  EXPECT_EQ(ids(apps), (std::vector<std::string>{"notes", "org.example.Calc"}));

  EXPECT_EQ(MacRoutes::activate(
                testing::postRequest("/api/apps/activate", R"({"bundleId":"org.example.Calc"})"))
                .status,
            200);
  // The window manager restacks before it moves the focus: wait for both.
  apps = runningWhen([](const json& apps) {
    return apps[0]["bundleId"] == "org.example.Calc" && apps[0]["active"] == true;
  });
  // Here Calc would lead by name anyway, so the flags, not the order, show that the focus moved.
  EXPECT_EQ(apps[0]["active"], true);
  EXPECT_EQ(apps[1]["active"], false);

  EXPECT_EQ(
      MacRoutes::hide(testing::postRequest("/api/apps/hide", R"({"bundleId":"org.example.Calc"})"))
          .status,
      200);
  // A hidden application stays in the list with its flag set; it does not drop out as one that has
  // quit does.
  apps = runningWhen(
      [](const json& apps) { return find(apps, "org.example.Calc")["hidden"] == true; });
  EXPECT_EQ(find(apps, "org.example.Calc")["hidden"], true);
  // The application is still running, so activating it brings its window back and starts no second
  // copy.
  MacRoutes::activate(
      testing::postRequest("/api/apps/activate", R"({"bundleId":"org.example.Calc"})"));
  apps = runningWhen([](const json& apps) {
    return find(apps, "org.example.Calc")["hidden"] == false &&
           apps[0]["bundleId"] == "org.example.Calc";
  });
  EXPECT_EQ(find(apps, "org.example.Calc")["hidden"], false);

  // Here "force" is given as text, and in the next quit as a boolean.
  EXPECT_EQ(MacRoutes::quit(
                testing::postRequest("/api/apps/quit", R"({"bundleId":"notes","force":"true"})"))
                .body,
            R"({"ok":true})");
  apps = runningWhen([](const json& apps) { return apps.size() == 1; });
  EXPECT_EQ(ids(apps), (std::vector<std::string>{"org.example.Calc"}));
  EXPECT_EQ(MacRoutes::quit(testing::postRequest("/api/apps/quit",
                                                 R"({"bundleId":"org.example.Calc","force":true})"))
                .status,
            200);
  apps = runningWhen([](const json& apps) { return apps.empty(); });
  EXPECT_TRUE(apps.empty());
  EXPECT_EQ(testing::countOf(home_.logText(), "quit notes"), 1);
  // Quitting logs the entry's name, so "Calc" and not the id org.example.Calc.
  EXPECT_EQ(testing::countOf(home_.logText(), "force quit Calc"), 1);
}

// Nothing is launched here, so even "notes", which has an entry, counts as not open. Hiding and
// quitting look only for a running application and answer 404 for a body without an id, where
// activating and launching answer 400. For an unknown id, launching gives the same message as for
// a failed start, while activating says that the application is not there.
TEST_F(MacAppsX11, AnswerMissingAndUnknownApplications) {
  struct Case {
    APIResponse (*route)(const APIRequest&);
    const char* body;
    int status;
    const char* error;
  };
  for (const auto& c : {
           Case{MacRoutes::activate, "not json", 400, "bundleId required"},
           Case{MacRoutes::activate, R"({"bundleId":5})", 400, "bundleId required"},
           Case{MacRoutes::launch, R"({"bundleId":""})", 400, "bundleId required"},
           Case{MacRoutes::hide, "[]", 404, "that app isn't open"},
           Case{MacRoutes::quit, R"({"bundleId":"notes"})", 404, "that app isn't open"},
           Case{MacRoutes::activate, R"({"bundleId":"org.example.Nothing"})", 404,
                "that app isn't on the Mac"},
           Case{MacRoutes::launch, R"({"bundleId":"org.example.Nothing"})", 404,
                "couldn't open that app"},
       }) {
    // The handler is called through its pointer, so the path given here selects nothing.
    auto reply = c.route(testing::postRequest("/api/apps", c.body));
    EXPECT_EQ(reply.status, c.status) << c.body;
    EXPECT_EQ(json::parse(reply.body)["error"], c.error) << c.body;
  }
}

}  // namespace
}  // namespace tavlo
