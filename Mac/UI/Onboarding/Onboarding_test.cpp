/*
 * Checks the setup assistant's logic with no window and no daemon. The flow tests replace its two
 * outward calls, the report request and the delayed move, with lists that the test answers or runs
 * by hand, so replies and timing come in whatever order a case needs. The current step is kept in
 * the standard defaults, which flows made in one test share; making a second flow therefore shows
 * what a restart would do. The page tests call plain functions that turn a step, a report or a
 * list of devices into the texts and buttons shown.
 */
#include "Mac/UI/Onboarding/Onboarding.h"

#include <functional>
#include <vector>

#include <gtest/gtest.h>

#include "Mac/Model/testing/AppModelTesting.h"
#include "Mac/UI/Onboarding/OnboardingPages.h"
#include "platform/defaults/defaults.h"
#include "tests/support/temp_home.h"

namespace tavlo {
namespace {

using namespace std::chrono_literals;
using Step = Onboarding::Step;
using Caps = Onboarding::Capabilities;

// Used both for decoding and for the rows. It holds a null for an optional value and a key the
// decoder does not know, and neither may spoil the report.
constexpr const char* kFullReport = R"({
  "macApp": true, "monitors": 2, "gameMode": false, "homeAssistant": null,
  "terminal": {"backend": "tmux", "available": ["tmux", "shell"]},
  "developer": {"docker": true, "colima": true, "valet": false},
  "codingAgents": {"claudeCode": true},
  "tailscale": {"running": true, "name": "mac", "ips": ["100.64.0.1"]},
  "extra": 1})";

// A flow whose report requests wait for the test to answer them, in any order.
struct FlowFixture {
  FlowFixture() { testing::ensureApplication(); }

  // The callbacks keep a pointer to the fixture, so the fixture must outlive the flow. Flows made
  // from one fixture add to the same lists, and each reads the saved step anew.
  Onboarding make() {
    Onboarding::Options options;
    options.fetch = [this](std::function<void(std::optional<std::string>)> done) {
      // The index is the order of the requests: pending[0] belongs to the oldest.
      pending.push_back(std::move(done));
    };
    options.schedule = [this](std::chrono::milliseconds delay, std::function<void()> work) {
      // Nothing runs by itself; a test calls the stored work when the delay is meant to be over.
      scheduled.push_back({delay, std::move(work)});
    };
    return Onboarding(options);
  }

  testing::TempHome home;
  std::vector<std::function<void(std::optional<std::string>)>> pending;
  std::vector<std::pair<std::chrono::milliseconds, std::function<void()>>> scheduled;
};

// Tells "nothing saved" (nullopt) from a saved 0, which is the welcome page.
std::optional<int64_t> savedStep() {
  auto saved = platform::Defaults::standard().object("onboardingStep");
  if (!saved) return std::nullopt;
  return saved->integerValue();
}

TEST(Onboarding, StartsOnTheSavedStepAndSavesEveryAssignment) {
  FlowFixture fixture;
  auto& defaults = platform::Defaults::standard();
  EXPECT_EQ(fixture.make().step(), Step::welcome);
  struct Case {
    int64_t stored;
    Step step;
  };
  // Steps run from 0 to 4, so 7 falls back to the first page. The -1 goes in as an unsigned 64-bit
  // number, 18446744073709551615, and must fall back too.
  for (auto [stored, step] : {Case{3, Step::pair}, Case{4, Step::done}, Case{7, Step::welcome},
                              Case{-1, Step::welcome}}) {
    ASSERT_TRUE(defaults.set("onboardingStep", platform::Plist::integer(uint64_t(stored))));
    EXPECT_EQ(fixture.make().step(), step) << stored;
  }

  // The last case left -1 in the defaults, so this flow starts on the welcome page.
  auto flow = fixture.make();
  int changes = 0;
  QObject::connect(&flow, &Onboarding::stepChanged, [&] { ++changes; });
  // With the key gone, the 0 read below can only come from setStep().
  ASSERT_TRUE(defaults.remove("onboardingStep"));
  flow.setStep(Step::welcome);
  EXPECT_EQ(savedStep(), 0) << "an equal step is saved too";
  EXPECT_EQ(changes, 0);
  flow.back();
  EXPECT_EQ(flow.step(), Step::welcome);
  flow.setStep(Step::done);
  // Cleared again, so that a write by next() would show.
  ASSERT_TRUE(defaults.remove("onboardingStep"));
  flow.next();
  EXPECT_EQ(flow.step(), Step::done);
  EXPECT_EQ(savedStep(), std::nullopt) << "next() on the last step writes nothing";
  flow.back();
  EXPECT_EQ(flow.step(), Step::pair);
  EXPECT_EQ(savedStep(), 3);
  // The two changes are welcome to done and done to pair. The equal assignment, back() on the
  // first page and next() on the last one send no signal.
  EXPECT_EQ(changes, 2);

  // A restart resumes on the saved page; once finished, the assistant never opens by itself.
  EXPECT_EQ(fixture.make().step(), Step::pair);
  // Both permissions are granted, yet the saved step 3 means the assistant was left unfinished, so
  // it opens.
  EXPECT_TRUE(Onboarding::shouldPresent(true, true));
  // Finishing removes the saved step and sets "onboarded", but leaves the page as it is.
  flow.finish();
  EXPECT_EQ(flow.step(), Step::pair);
  EXPECT_EQ(savedStep(), std::nullopt);
  EXPECT_TRUE(defaults.boolValue("onboarded"));
  // "onboarded" outweighs even two missing permissions.
  EXPECT_FALSE(Onboarding::shouldPresent(false, false));
}

TEST(Onboarding, OpensForANewUserUntilBothNeededPermissionsAreGranted) {
  FlowFixture fixture;
  auto& defaults = platform::Defaults::standard();
  // One missing permission is enough to open the assistant, and that answer does not mark the user
  // as onboarded.
  EXPECT_TRUE(Onboarding::shouldPresent(true, false));
  EXPECT_FALSE(defaults.object("onboarded"));
  // A step saved, even the first: the assistant was started and not finished.
  ASSERT_TRUE(defaults.set("onboardingStep", platform::Plist::integer(0)));
  EXPECT_TRUE(Onboarding::shouldPresent(true, true));
  ASSERT_TRUE(defaults.remove("onboardingStep"));
  // The question has a side effect: with no saved step and both permissions granted it sets
  // "onboarded" itself. That is why the assistant stays closed below, even though the permissions
  // are then given as missing.
  EXPECT_FALSE(Onboarding::shouldPresent(true, true));
  EXPECT_TRUE(defaults.boolValue("onboarded"));
  EXPECT_FALSE(Onboarding::shouldPresent(false, false));
}

TEST(OnboardingCapabilities, DecodesTheReportOrNothing) {
  auto full = Caps::decode(kFullReport);
  ASSERT_TRUE(full);
  EXPECT_TRUE(full->macApp);
  EXPECT_EQ(full->monitors, 2);
  // An empty optional does not equal false, so this also proves that the value was read.
  EXPECT_EQ(full->gameMode, false);
  // An explicit null counts as a missing value, not as an error.
  EXPECT_EQ(full->homeAssistant, std::nullopt);
  EXPECT_EQ(full->terminal.backend, "tmux");
  EXPECT_EQ(full->terminal.available, (std::vector<std::string>{"tmux", "shell"}));
  // Tools reported as false are kept in the map, here valet; leaving them out is up to the rows.
  EXPECT_EQ(full->developer.size(), 3u);
  EXPECT_EQ(full->tailscale.name, "mac");

  // The least that decodes: monitors, gameMode, homeAssistant and the Tailscale name may be left
  // out, while empty lists and objects are accepted.
  const std::string minimal =
      R"({"macApp": false, "terminal": {"backend": "shell", "available": []}, "developer": {},
          "codingAgents": {}, "tailscale": {"running": false, "ips": []}})";
  auto least = Caps::decode(minimal);
  ASSERT_TRUE(least);
  EXPECT_EQ(least->monitors, std::nullopt);
  EXPECT_EQ(least->tailscale.name, std::nullopt);

  // The object cases after the error body each differ from a valid report in one point: no
  // developer, no ips, a null macApp, monitors as text, monitors as a fraction. A wrong type in an
  // optional field rejects the whole report rather than counting as missing.
  for (const char* broken : {
           R"({"error": "app not answering"})",
           R"({"macApp": true, "terminal": {"backend": "shell", "available": []},
               "codingAgents": {}, "tailscale": {"running": false, "ips": []}})",
           R"({"macApp": true, "terminal": {"backend": "shell", "available": []}, "developer": {},
               "codingAgents": {}, "tailscale": {"running": false}})",
           R"({"macApp": null, "terminal": {"backend": "shell", "available": []}, "developer": {},
               "codingAgents": {}, "tailscale": {"running": false, "ips": []}})",
           R"({"macApp": true, "monitors": "2", "terminal": {"backend": "shell", "available": []},
               "developer": {}, "codingAgents": {}, "tailscale": {"running": false, "ips": []}})",
           R"({"macApp": true, "monitors": 1.5, "terminal": {"backend": "shell", "available": []},
               "developer": {}, "codingAgents": {}, "tailscale": {"running": false, "ips": []}})",
           "[]",
           "not json",
       }) {
    EXPECT_FALSE(Caps::decode(broken)) << broken;
  }
}

// Five requests are made in all. pending[0] gets no answer, 1 and 2 overlap, 3 gets a body that
// does not decode, and 4 succeeds.
TEST(OnboardingCapabilities, AnOlderReplyNeverReplacesANewerReport) {
  FlowFixture fixture;
  auto flow = fixture.make();
  std::vector<bool> loading;
  QObject::connect(&flow, &Onboarding::loadingCapabilitiesChanged,
                   [&] { loading.push_back(flow.loadingCapabilities()); });
  // The reports differ only in the monitor count, so the count tells which reply was kept.
  auto report = [](int monitors) {
    return R"({"macApp": true, "monitors": )" + std::to_string(monitors) +
           R"(, "terminal": {"backend": "shell", "available": []}, "developer": {},
               "codingAgents": {}, "tailscale": {"running": false, "ips": []}})";
  };

  // The daemon does not answer: nothing to show, nothing loading.
  flow.loadCapabilities();
  EXPECT_TRUE(flow.loadingCapabilities());
  fixture.pending[0](std::nullopt);
  // Waits for the state instead of reading it at once, so the flow may take up a reply in a later
  // turn of the event loop.
  ASSERT_TRUE(testing::spinUntil([&] { return !flow.loadingCapabilities(); }));
  EXPECT_FALSE(flow.capabilities());

  // Two requests overlap and the newer answers first: the older reply is dropped when it comes.
  flow.loadCapabilities();
  flow.loadCapabilities();
  // Index 2 is the newer of the two requests, answered while index 1 is still open.
  fixture.pending[2](report(2));
  ASSERT_TRUE(testing::spinUntil([&] { return flow.capabilities().has_value(); }));
  EXPECT_TRUE(flow.loadingCapabilities()) << "the older request is still out";
  fixture.pending[1](report(1));
  ASSERT_TRUE(testing::spinUntil([&] { return !flow.loadingCapabilities(); }));
  EXPECT_EQ(flow.capabilities()->monitors, 2);

  // A later failure, or a body that does not decode, keeps the report; a later success
  // replaces it.
  flow.loadCapabilities();
  fixture.pending[3](R"({"error": "nope"})");
  ASSERT_TRUE(testing::spinUntil([&] { return !flow.loadingCapabilities(); }));
  EXPECT_EQ(flow.capabilities()->monitors, 2);
  flow.loadCapabilities();
  fixture.pending[4](report(3));
  ASSERT_TRUE(testing::spinUntil([&] { return !flow.loadingCapabilities(); }));
  EXPECT_EQ(flow.capabilities()->monitors, 3);
  // Four rounds, each on and then off. The overlapping pair makes one round, because loading ends
  // only when the last open request is answered.
  EXPECT_EQ(loading, (std::vector<bool>{true, false, true, false, true, false, true, false}));
}

TEST(Onboarding, MovesOnAfterAPhonePairsOnlyFromThePairPage) {
  FlowFixture fixture;
  auto flow = fixture.make();
  flow.setStep(Step::permissions);
  // The arguments are the device counts before and after the change.
  flow.devicesChanged(0, 1);
  EXPECT_TRUE(fixture.scheduled.empty()) << "a device added on another page moves nothing";

  flow.setStep(Step::pair);
  // An equal or a falling count is no new pairing.
  flow.devicesChanged(1, 1);
  flow.devicesChanged(1, 0);
  EXPECT_TRUE(fixture.scheduled.empty());
  // Two devices arriving at once still schedule a single move.
  flow.devicesChanged(0, 2);
  ASSERT_EQ(fixture.scheduled.size(), 1u);
  EXPECT_EQ(fixture.scheduled[0].first, 1600ms);
  fixture.scheduled[0].second();
  EXPECT_EQ(flow.step(), Step::done);

  // "Back" within the 1.6 s: nothing moves.
  flow.setStep(Step::pair);
  flow.devicesChanged(2, 3);
  flow.back();
  // The step is looked at again when the work runs. Without that, this call would pull the user
  // from the integrations page to the last one.
  fixture.scheduled[1].second();
  EXPECT_EQ(flow.step(), Step::integrations);
}

TEST(OnboardingPages, FooterFollowsTheStepThePermissionsAndTheDevices) {
  using Footer = OnboardingPages::Footer;
  struct Case {
    Step step;
    bool granted;
    bool devices;
    Footer footer;
  };
  // The first footer field is false on the first page alone and the fourth true on the last page
  // alone. The third is false just where the button offers to skip or put off the step.
  for (const auto& [step, granted, devices, footer] : {
           Case{Step::welcome, false, false, {false, "Get Started", true, false}},
           Case{Step::permissions, false, false, {true, "Skip for Now", false, false}},
           Case{Step::permissions, true, false, {true, "Continue", true, false}},
           Case{Step::integrations, false, false, {true, "Continue", true, false}},
           Case{Step::pair, true, false, {true, "Pair Later", false, false}},
           Case{Step::pair, true, true, {true, "Continue", true, false}},
           Case{Step::done, false, false, {true, "Done", true, true}},
       }) {
    // One flag stands for both permissions here; the check after the loop covers the case where
    // they differ.
    EXPECT_EQ(OnboardingPages::footer(step, granted, granted, devices), footer)
        << Onboarding::nameOf(step);
  }
  // One permission alone is not enough, and a paired device makes no difference on this page.
  EXPECT_EQ(OnboardingPages::footer(Step::permissions, true, false, true).primary, "Skip for Now");
  // The label counts from 1 while the saved steps count from 0, so step 2 reads "Step 3".
  EXPECT_EQ(OnboardingPages::dotsLabel(Step::integrations), "Step 3 of 5: This Mac");
  EXPECT_EQ(OnboardingPages::dotsLabel(Step::welcome), "Step 1 of 5: Welcome");
}

TEST(OnboardingPages, IntegrationRowsSayWhatTheReportHolds) {
  auto caps = *Caps::decode(kFullReport);
  auto rows = OnboardingPages::integrationRows(caps);
  // The rows keep a fixed order, which the indexes below rely on: Tailscale, monitors, game mode,
  // Home Assistant, terminal, developer tools, coding agents.
  ASSERT_EQ(rows.size(), 7u);
  std::vector<std::string> symbols;
  for (const auto& row : rows) symbols.push_back(row.symbol);
  EXPECT_EQ(symbols,
            (std::vector<std::string>{"globe", "display.2", "gamecontroller.fill", "house.fill",
                                      "apple.terminal.fill", "hammer.fill", "sparkles"}));
  EXPECT_TRUE(rows[0].found);
  EXPECT_FALSE(rows[0].link);
  EXPECT_EQ(rows[0].buttonTitle(), "");
  EXPECT_EQ(rows[1].detail,
            "2 monitors answer DDC: switch inputs and set brightness and volume "
            "from your iPhone.");
  EXPECT_EQ(rows[1].buttonTitle(), "Change…");
  EXPECT_EQ(rows[2].pane, "gameMode");
  // The report gives game mode as off, so its pane is offered for setting up; the monitors,
  // already found, offer "Change…".
  EXPECT_EQ(rows[2].buttonTitle(), "Set Up…");
  EXPECT_EQ(rows[3].pane, "homeAssistant");
  EXPECT_FALSE(rows[3].found);
  EXPECT_EQ(rows[4].detail, "tmux found. Terminals on your iPhone open as tmux windows.");
  // valet is false in the report and is left out. The names are not in the report's order, where
  // docker comes first.
  EXPECT_EQ(rows[5].detail, "Colima, Docker: their services show in the iPhone app.");
  EXPECT_EQ(rows[6].pane, "claude");

  caps.monitors = 1;
  caps.gameMode = true;
  caps.tailscale.running = false;
  // The shell is available as well, but the row does not count it among the programs found.
  caps.terminal = {"vaz", {"vaz", "tmux", "shell"}};
  // A name without a spelling of its own is shown as the report gives it.
  caps.developer = {{"podman", true}};
  caps.codingAgents.clear();
  rows = OnboardingPages::integrationRows(caps);
  EXPECT_FALSE(rows[0].found);
  EXPECT_TRUE(rows[0].always);
  // When Tailscale is not running, the row has a download link, and its button follows from that.
  EXPECT_EQ(rows[0].link, OnboardingPages::kTailscaleDownload);
  EXPECT_EQ(rows[0].buttonTitle(), "Get Tailscale…");
  EXPECT_EQ(rows[1].detail,
            "1 monitor answers DDC: switch inputs and set brightness and volume "
            "from your iPhone.");
  EXPECT_EQ(rows[4].detail, "Vaz and tmux found. Terminals on your iPhone open as Vaz tabs.");
  EXPECT_EQ(rows[5].detail, "podman: their services show in the iPhone app.");
  EXPECT_EQ(rows[6].detail, "Not installed.");
  EXPECT_EQ(rows[6].buttonTitle(), "");

  // No monitors: game mode may still be found, but neither offers a pane.
  for (auto monitors :
       {std::optional<int64_t>(), std::optional<int64_t>(0), std::optional<int64_t>(-3)}) {
    // A missing, a zero and a negative count give the same row, so the text cannot speak of "-3
    // monitors". Game mode is still on from the changes above.
    caps.monitors = monitors;
    rows = OnboardingPages::integrationRows(caps);
    EXPECT_EQ(rows[1].detail, "No external monitors that answer DDC.");
    EXPECT_FALSE(rows[1].found);
    EXPECT_FALSE(rows[1].pane);
    EXPECT_TRUE(rows[2].found);
    EXPECT_FALSE(rows[2].pane);
    EXPECT_EQ(rows[2].buttonTitle(), "");
  }
  // With nothing but the shell there is no program to choose, so the sentence differs and no pane
  // is offered.
  caps.terminal = {"shell", {"shell"}};
  EXPECT_EQ(OnboardingPages::integrationRows(caps)[4].detail,
            "Terminals on your iPhone open as shells on this Mac.");
  EXPECT_FALSE(OnboardingPages::integrationRows(caps)[4].pane);

  // Either flag alone keeps the waiting text; only with both false does the page say that the
  // server isn't running.
  EXPECT_EQ(OnboardingPages::lookingAround(true, false), "Looking around this Mac…");
  EXPECT_EQ(OnboardingPages::lookingAround(false, true), "Looking around this Mac…");
  EXPECT_EQ(OnboardingPages::lookingAround(false, false),
            "The server isn't running yet, so Tavlo can't look. You can carry on.");
}

TEST(OnboardingPages, TheLastPageSaysWhatIsStillMissing) {
  // Being ready takes both permissions and at least one device; here just the device is missing.
  auto page = OnboardingPages::done(true, true, {}, std::nullopt);
  EXPECT_FALSE(page.ready);
  EXPECT_EQ(page.symbol, "circle.dotted");
  EXPECT_EQ(page.title, "Almost there");
  EXPECT_TRUE(page.permissionsOk);
  EXPECT_FALSE(page.pairedOk);
  EXPECT_EQ(page.pairedText,
            "No iPhone or iPad paired yet. Pair one now, or any time from the Tavlo menu.");
  EXPECT_EQ(page.loginDetail, "So your iPhone can reach this Mac after a restart.");

  // Now a device is paired but the second permission is missing, so the title stays the same. The
  // last argument, when given, replaces the usual text about opening at login.
  page = OnboardingPages::done(true, false, {"iPhone"},
                               "Allow Tavlo in Login Items to open it at "
                               "login.");
  EXPECT_EQ(page.title, "Almost there");
  EXPECT_FALSE(page.permissionsOk);
  EXPECT_EQ(page.pairedText, "Paired with iPhone");
  EXPECT_EQ(page.loginDetail, "Allow Tavlo in Login Items to open it at login.");

  page = OnboardingPages::done(true, true, {"iPhone", "iPad"}, std::nullopt);
  EXPECT_TRUE(page.ready);
  EXPECT_EQ(page.symbol, "checkmark.circle.fill");
  EXPECT_EQ(page.title, "You're all set");
  EXPECT_EQ(page.subtitle, "Open Tavlo on your iPhone: this Mac is waiting.");
  EXPECT_EQ(page.pairedText, "Paired with iPhone and iPad");
  // Two names are joined by "and" alone; from three on, commas are used, with one before the "and"
  // too.
  EXPECT_EQ(OnboardingPages::listed({"A", "B", "C"}), "A, B, and C");
}

}  // namespace
}  // namespace tavlo
