/*
 * Drives the draft against a controller with simulated monitors, then checks `rebase` alone on a
 * table of cases. Time passes in two ways: `world_.timers.advance` moves the draft's waits by an
 * exact amount, while `spinUntil` waits for work the controller finishes by itself. After an apply
 * the tests compare the controller's settings, the stored file and `world_.away`, which gains one
 * entry per apply. `changes_` counts the draft's announcements.
 */
#include "Mac/UI/Settings/MonitorSettingsDraft.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "Mac/Core/testing/EventLoop.h"
#include "Mac/UI/Settings/testing/MonitorWorld.h"
#include "Mac/UI/testing/Screenshot.h"
#include "tests/support/temp_home.h"

namespace tavlo {
namespace {

using namespace std::chrono_literals;
using platform::i2c::testing::SimulatedMonitor;
using testing::monitorConfig;
using testing::spinUntil;

constexpr const char* kDeskModel = "ZENTA U27Q";
// The values listed for code 60 include 0F and 11, the input codes that the tests below read and
// rename.
constexpr const char* kDeskCapabilities =
    "(prot(monitor)type(lcd)model(U27Q)vcp(02 10 12 60(0F 11 12) 62 D6(01 04))mccs_ver(2.2))";

class MonitorSettingsDraftTest : public ::testing::Test {
 protected:
  MonitorSettingsDraftTest() { testing::ensureWidgetApplication(); }

  // The desk monitor plugged in and found, and "side" configured but not plugged.
  void makeDeskAndSide() {
    auto side = monitorConfig("side", "ACME SIDE", "Side");
    world_.make({{monitorConfig("desk", kDeskModel, "Desk"), side}, std::nullopt});
    desk_ =
        world_.hub.plug(kDeskModel, {{0x10, {30, 100}}, {0x60, {0x0F, 0x12}}}, kDeskCapabilities);
    world_.monitors->attachChannels();
    // The channel turns up some time after `attachChannels` returns, and the tests need it there
    // before they start.
    ASSERT_TRUE(spinUntil([&] { return world_.monitors->monitor("desk")->channel != nullptr; }));
    // Connected last, so `changes_` counts only what happens after the setup.
    QObject::connect(world_.draft.get(), &MonitorSettingsDraft::changed, [this] { ++changes_; });
  }
  // Runs every job the controller has queued.
  bool settled() {
    // Works by queueing a marker job behind the others and waiting for its completion, which
    // relies on the controller finishing its jobs in order.
    bool done = false;
    world_.monitors->enqueue(
        "marker", false, [] { return Monitors::JobResult{}; },
        [&](const Monitors::JobResult&) { done = true; });
    return spinUntil([&] { return done; });
  }
  // Throws on an unknown id, so that a test with a mistyped one fails instead of quietly editing
  // nothing.
  MonitorConfig& draftMonitor(MonitorSettings& settings, const std::string& id) {
    for (auto& monitor : settings.monitors) {
      if (monitor.id == id) return monitor;
    }
    throw std::runtime_error("no monitor " + id);
  }
  // Takes the same way as a pane's edit: a changed copy that ends in `set`.
  void rename(const std::string& id, const std::string& name) {
    world_.draft->edit([&](MonitorSettings& all) { draftMonitor(all, id).name = name; });
  }

  // Declared before `world_`, which takes its path: members are built in this order and destroyed
  // in reverse, so the folder is there for as long as the world uses it.
  testing::TempHome home_;
  testing::MonitorWorld world_{home_.path()};
  std::shared_ptr<SimulatedMonitor> desk_;
  int changes_ = 0;
};

TEST_F(MonitorSettingsDraftTest, AppliesEverythingOnceThePauseAfterTheLastEditIsOver) {
  makeDeskAndSide();
  auto& monitors = *world_.monitors;
  EXPECT_TRUE(monitors.monitor("desk")->levels.empty()) << "nothing was read yet";

  // Typing "Study" with half a second between keys: the wait starts over at every key.
  std::string typed;
  for (char key : std::string("Study")) {
    typed += key;
    rename("desk", typed);
    world_.timers.advance(500ms);
  }
  // Five keys give five different names, "S" to "Study", so each one is a real change.
  EXPECT_EQ(changes_, 5);
  EXPECT_TRUE(world_.draft->waiting());
  // The last key came at 2000 ms and the loop ended at 2500 ms. This step reaches 2599 ms, one
  // short of the 600 ms pause; the single millisecond further down completes it.
  world_.timers.advance(99ms);
  // Until then the edit lives in the draft alone: the controller, the away mode and the file still
  // have the old state.
  EXPECT_EQ(monitors.settings.monitors[0].name, "Desk");
  EXPECT_TRUE(world_.away.empty());
  EXPECT_EQ(world_.stored().monitors[0].name, "Desk");

  world_.timers.advance(1ms);
  EXPECT_FALSE(world_.draft->waiting());
  ASSERT_EQ(world_.away.size(), 1u) << "one apply for the whole burst";
  EXPECT_EQ(monitors.settings, world_.draft->value());
  EXPECT_EQ(world_.away[0], monitors.settings);
  EXPECT_EQ(world_.stored(), monitors.settings);
  EXPECT_EQ(monitors.monitor("desk")->name, "Study") << "the live monitors were rebuilt";
  // Then every monitor was read again: its input and its levels.
  ASSERT_TRUE(settled());
  // Both values come from the plugged monitor: 0x0F is the first value given for code 0x60, and 30
  // out of 100 for code 0x10 reads as 0.3.
  EXPECT_EQ(monitors.monitor("desk")->current, 0x0F);
  EXPECT_DOUBLE_EQ(monitors.monitor("desk")->levels.at("brightness"), 0.3);
  EXPECT_EQ(changes_, 5) << "an apply that matches the draft announces nothing";
}

TEST_F(MonitorSettingsDraftTest, OnlyRealChangesAnnounceThemselvesAndRestartTheWait) {
  makeDeskAndSide();
  auto& draft = *world_.draft;
  MonitorSettings before = draft.value();

  // A write of the same value, and a reload while nothing differs: nothing happens.
  draft.set(before);
  draft.reload();
  draft.edit([](MonitorSettings&) {});
  EXPECT_EQ(changes_, 0);
  EXPECT_FALSE(draft.waiting());
  // Far longer than any quiet period, so a timer started by one of the three calls would have
  // shown up as an apply.
  world_.timers.advance(1h);
  EXPECT_TRUE(world_.away.empty());

  // "Control from iPhone" off and on again at once: two changes, one apply of what was there.
  std::filesystem::remove(world_.settingsFile);
  draft.edit([&](MonitorSettings& all) { draftMonitor(all, "side").enabled = false; });
  world_.timers.advance(300ms);
  draft.edit([&](MonitorSettings& all) { draftMonitor(all, "side").enabled = true; });
  EXPECT_EQ(changes_, 2);
  // The second edit came at 300 ms, so its wait ends at 900 ms. This step reaches 899 ms, well
  // past the 600 ms at which the first edit's timer ran out without applying.
  world_.timers.advance(599ms);
  EXPECT_TRUE(world_.away.empty()) << "the first change's wait was given up";
  world_.timers.advance(1ms);
  EXPECT_EQ(world_.away.size(), 1u);
  // The value is back to what it was, so an old file would pass this check as well; it was removed
  // above so that only a new write can.
  EXPECT_EQ(world_.stored(), before) << "the file is written again all the same";
  EXPECT_EQ(world_.monitors->monitors.size(), 2u);
}

TEST_F(MonitorSettingsDraftTest, KeepsWhatTheControllerChangedWhileTheUserEdited) {
  makeDeskAndSide();
  auto& monitors = *world_.monitors;
  auto& draft = *world_.draft;

  // The user starts editing; meanwhile the phone renames the desk's HDMI 1 and discovery adds
  // a monitor that was just plugged in.
  rename("side", "Left");
  draft.edit([&](MonitorSettings& all) { draftMonitor(all, "desk").inputs[0].label = "MacBook"; });
  // Changes the controller's settings directly, past the draft, as do the monitor plugged in next
  // and its discovery.
  ASSERT_TRUE(monitors.setLabel(*monitors.monitor("desk"), 0x11, "Xbox"));
  world_.hub.plug("VIEWMAX 32", {{0x60, {0x11, 0x12}}},
                  "(prot(monitor)type(lcd)model(32)vcp(60(0F 11))mccs_ver(2.1))");
  monitors.attachChannels();
  ASSERT_TRUE(spinUntil([&] { return monitors.settings.monitors.size() == 3; }));
  // The draft hears nothing of the controller's changes until it applies or reloads, so it still
  // has two monitors.
  ASSERT_EQ(draft.value().monitors.size(), 2u);
  int before = changes_;

  world_.timers.advance(600ms);
  const auto& applied = monitors.settings;
  ASSERT_EQ(applied.monitors.size(), 3u) << "the monitor found meanwhile stays";
  // Both labels belong to the same monitor, which shows that inputs are merged one by one: taking
  // the draft's whole input list would have lost "Xbox".
  EXPECT_EQ(applied.monitors[0].inputs[0].label, "MacBook");
  EXPECT_EQ(applied.monitors[0].inputs[1].label, "Xbox") << "the phone's label stays";
  EXPECT_EQ(applied.monitors[1].name, "Left");
  EXPECT_EQ(world_.stored(), applied);
  EXPECT_EQ(monitors.monitors.size(), 3u);
  // The draft shows what was applied, the controller's changes included.
  EXPECT_EQ(draft.value(), applied);
  // The merged settings differ from the draft by "Xbox" and the third monitor, so the apply
  // announces itself once.
  EXPECT_EQ(changes_, before + 1);

  // The user's own later edit of the label the phone changed is the one that counts.
  draft.edit([&](MonitorSettings& all) { draftMonitor(all, "desk").inputs[1].label = "PS5"; });
  world_.timers.advance(600ms);
  // The apply before moved the base to "Xbox". "PS5" therefore differs from the base and counts as
  // an edit, where an untouched label would have given way to the controller's.
  EXPECT_EQ(monitors.settings.monitors[0].inputs[1].label, "PS5");
  EXPECT_EQ(monitors.settings.monitors[1].name, "Left");
}

TEST_F(MonitorSettingsDraftTest, ReloadShowsTheControllersSettingsAndKeepsEditsNotAppliedYet) {
  makeDeskAndSide();
  auto& monitors = *world_.monitors;
  auto& draft = *world_.draft;

  // The phone renames an input while no pane is shown; showing a pane picks it up.
  ASSERT_TRUE(monitors.setLabel(*monitors.monitor("desk"), 0x11, "Xbox"));
  draft.reload();
  // A reload that brings something new goes through `set`, so it is announced and starts a quiet
  // period like an edit does.
  EXPECT_EQ(changes_, 1);
  EXPECT_EQ(draft.value().monitors[0].inputs[1].label, "Xbox");

  // A pane shown again within the pause after an edit keeps the edit.
  rename("desk", "Study");
  world_.timers.advance(300ms);
  ASSERT_TRUE(monitors.setLabel(*monitors.monitor("desk"), 0x0F, "Mac mini"));
  draft.reload();
  // The name differs from the base and is kept as an edit; the label was not touched in the draft,
  // so the controller's new one comes through.
  EXPECT_EQ(draft.value().monitors[0].name, "Study");
  EXPECT_EQ(draft.value().monitors[0].inputs[0].label, "Mac mini");
  // The reload changed the draft 300 ms after the edit and so restarted the wait, which ends
  // exactly here. The edit's own timer runs out halfway and does nothing.
  world_.timers.advance(600ms);
  EXPECT_EQ(monitors.settings.monitors[0].name, "Study");
  EXPECT_EQ(monitors.settings.monitors[0].inputs[0].label, "Mac mini");
  EXPECT_EQ(world_.stored(), monitors.settings);
}

TEST(MonitorSettingsRebase, LaysOnlyTheEditsOntoTheLiveSettings) {
  auto desk = monitorConfig("desk", "D", "Desk");
  auto side = monitorConfig("side", "S", "Side");
  // Takes the config by value, so each case changes its own copy and `desk` and `side` stay as
  // they are for the others.
  auto with = [](MonitorConfig config, auto change) {
    change(config);
    return config;
  };
  GameModeConfig game{"desk", 0x11, "Console", "side", true};
  // Copies `game` for the same reason.
  auto gameWith = [&](auto change) {
    auto copy = game;
    change(copy);
    return copy;
  };
  struct Case {
    const char* what;
    // In the order of the arguments of `rebase`, then the result; each row below fills them one
    // after the other.
    MonitorSettings base, edited, live, expected;
  };
  // In the rows about game mode, switching it off wins over a field the controller changed
  // meanwhile, so "PS5" goes with it. When both sides changed a field and it stayed on, both
  // changes survive.
  const Case cases[] = {
      {"nothing edited: live as it is",
       {{desk}, std::nullopt},
       {{desk}, std::nullopt},
       {{with(desk, [](auto& c) { c.role = "Main"; }), side}, game},
       {{with(desk, [](auto& c) { c.role = "Main"; }), side}, game}},
      {"a monitor live no longer has is not brought back",
       {{desk, side}, std::nullopt},
       {{desk, with(side, [](auto& c) { c.name = "Left"; })}, std::nullopt},
       {{desk}, std::nullopt},
       {{desk}, std::nullopt}},
      {"fields edited on both sides: each keeps its own",
       {{desk}, std::nullopt},
       {{with(desk, [](auto& c) { c.power = MonitorConfig::PowerControl::ddc; })}, std::nullopt},
       {{with(desk, [](auto& c) { c.inputs[0].label = "Studio"; })}, std::nullopt},
       {{with(desk,
              [](auto& c) {
                // The power comes from the edited side and the label from the live one, though
                // both belong to the same monitor.
                c.power = MonitorConfig::PowerControl::ddc;
                c.inputs[0].label = "Studio";
              })},
        std::nullopt}},
      {"game mode switched on",
       {{desk, side}, std::nullopt},
       {{desk, side}, game},
       {{desk, side}, std::nullopt},
       {{desk, side}, game}},
      {"game mode switched off",
       {{desk, side}, game},
       {{desk, side}, std::nullopt},
       {{desk, side}, gameWith([](auto& g) { g.consoleName = "PS5"; })},
       {{desk, side}, std::nullopt}},
      {"a game mode field edited",
       {{desk, side}, game},
       {{desk, side}, gameWith([](auto& g) { g.takeoverId.reset(); })},
       {{desk, side}, gameWith([](auto& g) { g.consoleName = "PS5"; })},
       {{desk, side}, gameWith([](auto& g) {
          // The cleared takeover id is an edit like any other: empty differs from "side" in the
          // base, so it is carried over.
          g.takeoverId.reset();
          g.consoleName = "PS5";
        })}},
  };
  for (const auto& c : cases) {
    // `c.what` names the row in the failure message, as all rows share this one line.
    EXPECT_EQ(MonitorSettingsDraft::rebase(c.base, c.edited, c.live), c.expected) << c.what;
  }
}

}  // namespace
}  // namespace tavlo
