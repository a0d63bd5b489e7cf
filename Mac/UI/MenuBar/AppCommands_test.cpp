/*
 * Checks how URLs become actions, how the setup flow is restarted and when it is presented, and
 * how windows are made and reused. The URL tests hand AppCommands callbacks that write each call
 * into a list of strings, so a single comparison covers both which actions ran and their order.
 * The onboarding tests use the shared flow and the stored preferences, and the window test uses
 * real widgets.
 */
#include "Mac/UI/MenuBar/AppCommands.h"

#include <gtest/gtest.h>
#include <QWidget>

#include "Mac/UI/MenuBar/AppWindows.h"
#include "Mac/UI/MenuBar/UrlCommand.h"
#include "Mac/UI/Onboarding/Onboarding.h"
#include "Mac/UI/testing/Screenshot.h"
#include "platform/defaults/defaults.h"
#include "tests/support/temp_home.h"

namespace tavlo {
namespace {

// Records what the commands do.
struct Recorder {
  // The callbacks capture this recorder by pointer, so it has to outlive the targets it hands out.
  AppCommandTargets targets() {
    AppCommandTargets out;
    out.paused = [this] { return paused; };
    // The flag changes as well as the list, so a later URL in the same run sees the state an
    // earlier one left.
    out.setPaused = [this](bool on) {
      paused = on;
      calls.push_back(on ? "pause" : "resume");
    };
    out.confirmResume = [this] {
      calls.push_back("asked");
      return userSaysYes;
    };
    out.startOnboarding = [this](const std::optional<std::string>& step) {
      calls.push_back("onboarding " + step.value_or("(none)"));
    };
    out.openWindow = [this](const std::string& id) { calls.push_back("open " + id); };
    return out;
  }

  bool paused = false;
  bool userSaysYes = false;
  std::vector<std::string> calls;
};

// Empty while no pane has been stored.
std::optional<std::string> storedPane() {
  return platform::Defaults::standard().stringValue("settingsPane");
}

TEST(AppCommands, EachHostDoesItsCommandAndEverythingElseIsSkipped) {
  struct Case {
    const char* url;
    std::vector<std::string> calls;
  };
  // An empty list of calls means that the URL is skipped without any callback that records being
  // run.
  const Case cases[] = {
      {"tavlo://pause", {"pause"}},
      {"tavlo://pause?on=1", {"pause"}},
      {"tavlo://pause?on=true", {"pause"}},
      {"tavlo://pause?on", {"pause"}},
      {"tavlo://pause?on=", {"pause"}},
      {"tavlo://pause?on=1&on=0", {"pause"}},
      {"TAVLO://pause", {"pause"}},
      {"tavlo://onboarding?step=pair", {"onboarding pair", "open onboarding"}},
      {"tavlo://onboarding", {"onboarding (none)", "open onboarding"}},
      {"tavlo://pair", {"open pair"}},
      {"tavlo://setup", {"open setup"}},
      {"tavlo://settings/ignored/path?x=1#top", {"open setup"}},
      // Hosts are compared as written.
      {"tavlo://Settings", {}},
      {"tavlo://%73ettings", {}},
      {"tavlo:settings", {}},
      {"tavlo://", {}},
      {"other://settings", {}},
      {"--verbose", {}},
      {"", {}},
  };
  testing::TempHome home;
  for (const auto& c : cases) {
    // A new recorder for each case starts unpaused and with an empty list, so no case depends on
    // the one before.
    Recorder recorder;
    AppCommands::run({c.url}, recorder.targets());
    EXPECT_EQ(recorder.calls, c.calls) << c.url;
  }
}

TEST(AppCommands, APaneIsStoredDecodedAndTheFirstOfItsNameCounts) {
  testing::TempHome home;
  Recorder recorder;
  AppCommands::run({"tavlo://settings?pane=monitors"}, recorder.targets());
  EXPECT_EQ(storedPane(), "monitors");
  // Two panes are given: the first wins, and its %20 is stored as a space.
  AppCommands::run({"tavlo://pair?pane=home%20assistant&pane=about"}, recorder.targets());
  EXPECT_EQ(storedPane(), "home assistant");
  // Without a pane the stored one stays.
  AppCommands::run({"tavlo://setup"}, recorder.targets());
  EXPECT_EQ(storedPane(), "home assistant");
  // Both "settings" and "setup" open the window "setup", which is why it appears first and last.
  EXPECT_EQ(recorder.calls, (std::vector<std::string>{"open setup", "open pair", "open setup"}));
}

TEST(AppCommands, AUrlResumesRemoteAccessOnlyWhenTheUserAgrees) {
  testing::TempHome home;
  Recorder recorder;
  recorder.paused = true;
  AppCommands::run({"tavlo://pause?on=0"}, recorder.targets());
  // The user's no is the recorder's default answer, so the question is asked and the pause stays.
  EXPECT_TRUE(recorder.paused);
  recorder.userSaysYes = true;
  AppCommands::run({"tavlo://pause?on=0"}, recorder.targets());
  EXPECT_FALSE(recorder.paused);
  // Nothing to resume: nobody is asked.
  AppCommands::run({"tavlo://pause?on=0"}, recorder.targets());
  // Three runs leave only two questions: the third found remote access already on.
  EXPECT_EQ(recorder.calls, (std::vector<std::string>{"asked", "asked", "resume"}));
  // Commands run in the order they came.
  recorder.calls.clear();
  // Remote access is on when this run starts, so the question is asked only because the first URL
  // has just paused it. The answer is still yes from above.
  AppCommands::run({"tavlo://pause", "tavlo://pause?on=0", "tavlo://settings"}, recorder.targets());
  EXPECT_EQ(recorder.calls, (std::vector<std::string>{"pause", "asked", "resume", "open setup"}));
}

TEST(AppCommands, OnboardingStartsOverAndWalksToTheStepAskedFor) {
  testing::TempHome home;
  auto& flow = Onboarding::shared();
  // The flow starts at the far end, so going back to welcome is a real change and shows up in the
  // visited steps.
  flow.setStep(Onboarding::Step::done);
  std::vector<Onboarding::Step> visited;
  auto connection =
      QObject::connect(&flow, &Onboarding::stepChanged, [&] { visited.push_back(flow.step()); });
  AppCommands::startOnboarding(flow, "pair");
  using Step = Onboarding::Step;
  // The flow signals every step it passes, not just the last one.
  EXPECT_EQ(visited,
            (std::vector{Step::welcome, Step::permissions, Step::integrations, Step::pair}));
  // The step is saved as a number counted from zero: welcome is 0 and pair, the fourth, is 3.
  EXPECT_EQ(platform::Defaults::standard().object("onboardingStep")->integerValue(), 3u);

  // The flow stands at pair when the unknown name is tried, so ending at welcome shows that it was
  // reset and not merely left alone.
  for (std::optional<std::string> step :
       {std::optional<std::string>("nowhere"), std::optional<std::string>()}) {
    AppCommands::startOnboarding(flow, step);
    EXPECT_EQ(flow.step(), Step::welcome);
  }
  // The shared flow outlives this test, while the slot writes to a local vector.
  QObject::disconnect(connection);
}

TEST(Onboarding, PresentsUntilFinishedAndWhilePermissionsAreMissing) {
  testing::TempHome home;
  auto& defaults = platform::Defaults::standard();
  EXPECT_TRUE(Onboarding::shouldPresent(true, false));
  // Presenting because a permission is missing does not mark the setup as finished.
  EXPECT_FALSE(defaults.boolValue("onboarded"));
  // Both granted and no step saved: finished from now on.
  EXPECT_FALSE(Onboarding::shouldPresent(true, true));
  EXPECT_TRUE(defaults.boolValue("onboarded"));
  // Once finished, missing permissions no longer bring the assistant back.
  EXPECT_FALSE(Onboarding::shouldPresent(false, false));
  ASSERT_TRUE(defaults.remove("onboarded"));
  // A saved step stands for a setup left halfway, which is presented even with both permissions
  // granted.
  ASSERT_TRUE(defaults.set("onboardingStep", platform::Plist::integer(2)));
  EXPECT_TRUE(Onboarding::shouldPresent(true, true));
}

TEST(AppWindows, AWindowIsMadeOnceAndBroughtBackByItsId) {
  testing::ensureWidgetApplication();
  AppWindows windows;
  int made = 0, opened = 0;
  windows.declare(
      "setup",
      [&] {
        // The counter tells a window made anew from one shown again.
        ++made;
        return new QWidget;
      },
      [&](QWidget&) { ++opened; });
  EXPECT_EQ(windows.open("nothing"), nullptr);
  EXPECT_FALSE(windows.wantsDockIcon());
  QWidget* first = windows.open("setup");
  ASSERT_NE(first, nullptr);
  EXPECT_TRUE(first->isVisible());
  EXPECT_TRUE(windows.wantsDockIcon());
  // Closing only hides this widget, so the next open has to return the same pointer.
  first->close();
  EXPECT_FALSE(windows.wantsDockIcon());
  EXPECT_EQ(windows.open("setup"), first);
  EXPECT_EQ(made, 1);
  // The open callback ran both times, though the factory ran once.
  EXPECT_EQ(opened, 2);
  // Destroying the window clears its entry, so the id can be opened again with a new one.
  delete first;
  EXPECT_EQ(windows.window("setup"), nullptr);
  QWidget* second = windows.open("setup");
  EXPECT_EQ(made, 2);
  // AppWindows holds plain pointers and deletes no window, so the test does.
  delete second;
}

}  // namespace
}  // namespace tavlo
