/*
 * Runs the monitor controller against simulated displays, a faked command-line tool and a fake
 * Home Assistant server, and judges it by the log, the settings file, the live records and what
 * reached those fakes. The base fixture supplies options and environment; two derived ones add a
 * game monitor that is not started, and a connected Home Assistant client. Done steps run on the
 * test's own thread, so a test waits through spinUntil, for a condition, a log line or a marker
 * job queued behind the others. Holds and settle windows follow a clock that stands still until a
 * test moves it.
 */
#include "Mac/Monitors/Monitors.h"

#include <stdlib.h>

#include <filesystem>
#include <future>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "Mac/Displays/Displays.h"
#include "Mac/Displays/testing/FakeDisplayPower.h"
#include "Mac/HomeAssistant/HomeAssistant.h"
#include "Mac/HomeAssistant/testing/FakeHomeAssistant.h"
#include "Mac/Model/testing/AppModelTesting.h"
#include "Mac/Monitors/DDCChannel.h"
#include "Mac/Monitors/Mccs.h"
#include "Mac/Monitors/testing/MonitorHub.h"
#include "platform/capture/testing/xvfb.h"
#include "platform/displays/testing/edid_fixture.h"
#include "platform/sound/sound.h"
#include "tests/support/temp_home.h"

namespace tavlo {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using platform::i2c::testing::SimulatedMonitor;
using Fault = SimulatedMonitor::Fault;
using testing::MonitorHub;
using testing::readText;
using testing::spinUntil;

constexpr const char* kModel = "ZENTA U27Q";
// The probe takes inputs and controls from the vcp group: 60(0F 11 12) gives codes 15, 17 and 18,
// while 10 and 62 give brightness and volume. D6 is listed too, yet a probed monitor still starts
// without power control.
constexpr const char* kCapabilities =
    "(prot(monitor)type(lcd)model(U27Q)vcp(02 10 12 60(0F 11 12) 62 D6(01 04))mccs_ver(2.2))";

// Brightness 30 of 100, input 0x0F and volume 5 of 50, so the display shows the input that
// configured() names as the Mac's. Tests that read the input natively expect 0x0F from it.
std::map<uint8_t, SimulatedMonitor::Feature> onDisplayPort() {
  return {{0x10, {30, 100}}, {0x60, {0x0F, 0x12}}, {0x62, {5, 50}}};
}

// The name is copied from config.match, not from the parameter, which has been moved from by then.
// The inputs carry labels that differ from their connectors, so a log line such as "desk ->
// Console" shows that the label was used.
MonitorConfig configured(std::string id, std::string match, bool enabled = true) {
  MonitorConfig config;
  config.id = std::move(id);
  config.match = std::move(match);
  config.name = config.match;
  config.macInput = 0x0F;
  config.inputs = {{0x0F, "Mac", "DisplayPort"}, {0x11, "Console", "HDMI 1"}};
  config.enabled = enabled;
  return config;
}

// The search resumes one character after each hit, so overlapping hits count too: "aa" is found
// twice in "aaa".
int occurrences(const std::string& text, const std::string& piece) {
  int count = 0;
  for (auto at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++count;
  return count;
}

// A controller over a hub of simulated monitors, with its settings in a temporary home and the
// command-line tool faked by tests/fixtures/betterdisplay.
class MonitorsTest : public ::testing::Test {
 protected:
  // The members are initialised before this body runs, so toolCalls_ already holds its path when
  // the environment takes it. The variables have to be set before a test makes a controller,
  // because start() may run the tool at once.
  MonitorsTest() {
    testing::ensureApplication();
    ::setenv("TAVLO_TOOLS_DIR", TAVLO_SOURCE_DIR "/tests/fixtures/betterdisplay", 1);
    ::setenv("BETTERDISPLAY_LOG", toolCalls_.c_str(), 1);
  }
  ~MonitorsTest() override {
    // Environment variables belong to the process, not to the fixture, so values left here would
    // reach the next test.
    for (const char* name : {"TAVLO_TOOLS_DIR", "BETTERDISPLAY_LOG", "BETTERDISPLAY_OUTPUT"})
      ::unsetenv(name);
  }

  // With the default of one hour the poll timer does not fire during a test, which leaves start()
  // and explicit calls as the sources of polls. A test of the timer itself passes a short period.
  std::unique_ptr<Monitors> make(std::chrono::milliseconds pollEvery = 1h) {
    auto options = defaults();
    options.pollEvery = pollEvery;
    return std::make_unique<Monitors>(options);
  }
  // Polls only when a test asks, and a clock the test moves.
  Monitors::Options defaults() {
    // The callbacks capture the fixture and the pointers refer to its members, so a controller
    // made from these options must be gone before the fixture. Tests keep it in a local variable,
    // which ends first. The read-back delay is real time and not now_: switches are followed
    // through here while now_ stands still.
    Monitors::Options options;
    options.settingsFile = settingsFile_;
    options.channels = hub_.source();
    options.pollEvery = 1h;
    options.levelPollEvery = 1h;
    options.verifyAfter = 1ms;
    options.now = [this] { return now_; };
    options.displays = &displays_;
    options.screens = [this] { return screens_; };
    options.homeAssistant = &homeAssistant_;
    options.sound = sound_.get();
    return options;
  }
  // A started controller with the monitor "desk" on a plugged display of `features`.
  std::unique_ptr<Monitors> startDesk(
      std::map<uint8_t, SimulatedMonitor::Feature> features,
      MonitorConfig::PowerControl power = MonitorConfig::PowerControl::ddc,
      Monitors::Options options = {}) {
    // The settings must be on disk before the controller is constructed, since its constructor
    // reads them. Plugging the display before start() lets the first discovery pair it with "desk"
    // instead of leaving the monitor to the tool.
    MonitorConfig desk = configured("desk", kModel);
    desk.brightness = desk.volume = true;
    desk.power = power;
    writeSettings(MonitorSettings{{desk}, std::nullopt});
    display_ = hub_.plug(kModel, std::move(features), kCapabilities);
    // An options value without a channel source counts as not given and is replaced whole. A
    // caller that changes one option therefore has to begin with defaults(), or its change is
    // lost.
    if (!options.channels) options = defaults();
    auto monitors = std::make_unique<Monitors>(options);
    monitors->start();
    // Discovery returns at once and finishes later, so the log line is the sign that the channel
    // is attached.
    EXPECT_TRUE(logged("monitors: DDC desk native"));
    // The first polls were queued before the channel was found, so they went to the tool.
    EXPECT_TRUE(settled(*monitors));
    // Those early calls are dropped so that a test can compare the tool's log with exactly what it
    // caused itself. Removing a file that does not exist is no error.
    std::filesystem::remove(toolCalls_);
    return monitors;
  }
  // Runs every waiting job and the steps they lead to.
  bool settled(Monitors& monitors) {
    // The marker is not urgent, so it joins the end of the queue and its done step runs after
    // those of the jobs already waiting. A plain job that one of those steps adds lands behind the
    // marker and may still be waiting on return; an urgent one goes ahead of it.
    bool done = false;
    monitors.enqueue(
        "marker", false, [] { return Monitors::JobResult{}; },
        [&](const Monitors::JobResult&) { done = true; });
    return spinUntil([&] { return done; });
  }
  void writeSettings(const MonitorSettings& settings) { settings.save(settingsFile_); }
  std::string log() const { return home_.logText(); }
  // The line end is part of the search, so the text has to close its line: "DDC desk native" is
  // not found in "DDC desk native, side native". The whole log is searched, and a line written
  // earlier in the test satisfies it immediately.
  bool logged(const std::string& line) {
    return spinUntil([&] { return log().find(line + "\n") != std::string::npos; });
  }
  std::string toolCalls() const { return readText(toolCalls_); }

  // Starts at the real time but moves only when a test adds to it. Adding 7 s passes both the 6 s
  // settle window and the 6 s hold.
  std::chrono::steady_clock::time_point now_ = std::chrono::steady_clock::now();
  std::shared_ptr<SimulatedMonitor> display_;
  // The two paths below are built from home_, so it must stay declared before them.
  testing::TempHome home_;
  std::string settingsFile_ = home_.path() + "/Library/Application Support/Tavlo/monitors.json";
  std::string toolCalls_ = home_.path() + "/tool-calls";
  MonitorHub hub_;
  // Declared before displays_, which keeps its address, so that it is destroyed after it.
  testing::FakeDisplayPower power_;
  Displays displays_{{.power = &power_}};
  // The screen source copies this list at each call, so a test can change it between two calls on
  // the same controller.
  std::vector<Monitors::Screen> screens_;
  // Not started by this fixture, so the controller sees Home Assistant as not connected.
  // GameModeTest puts a client of its own in its place.
  HomeAssistant homeAssistant_;
  std::unique_ptr<platform::sound::SoundDevices> sound_ = platform::sound::create_stand_in();
};

// Queues jobs behind one that blocks, so the order is settled before any of them can run. Urgent
// jobs are expected first, in the order they came, then the polls in theirs.
TEST_F(MonitorsTest, UrgentJobsOvertakePollsAndJobsWithOneKeyCoalesce) {
  auto monitors = make();
  std::promise<void> release;
  // A std::function has to be copyable, and so does what its lambda captures. A plain future can
  // only be moved; the shared one can be captured by value.
  std::shared_future<void> held = release.get_future().share();
  std::vector<std::string> order;
  std::vector<std::thread::id> threads;
  auto done = [&](std::string name) {
    return [&, name](const Monitors::JobResult& result) {
      // Only a job whose work returned an int gets a number, so "hold", which returns the empty
      // result, is recorded by name alone. The number tells which work ran, the name which done
      // step received it.
      const int* value = std::get_if<int>(&result);
      order.push_back(name + (value ? "=" + std::to_string(*value) : ""));
      threads.push_back(std::this_thread::get_id());
    };
  };
  auto value = [](int v) { return [v] { return Monitors::JobResult{v}; }; };
  bool replacedWorkRan = false;

  // The first job holds the queue while the rest arrive.
  monitors->enqueue(
      "hold", false,
      [held] {
        held.wait();
        return Monitors::JobResult{};
      },
      done("hold"));
  // Its work and its done step both differ from those that replace them later, so the test can
  // tell whether both were exchanged. The flag must still be false at the end.
  monitors->enqueue(
      "read:a:input", false,
      [&] {
        replacedWorkRan = true;
        return Monitors::JobResult{1};
      },
      done("poll a"));
  monitors->enqueue("read:b:input", false, value(2), done("poll b"));
  monitors->enqueue(std::nullopt, true, value(3), done("A"));
  monitors->enqueue("input:a", true, value(4), done("B"));
  monitors->enqueue(std::nullopt, true, value(5), done("C"));
  // The running "hold" is not counted. The five waiting are A, B, C, poll a and poll b, of which
  // the last two are not urgent.
  EXPECT_EQ(monitors->waitingJobs(), 5u);
  EXPECT_EQ(monitors->queuedPolls(), 2);

  // A waiting job with the same key takes the new work and done, keeping its place.
  monitors->enqueue("read:a:input", false, value(6), done("poll a again"));
  EXPECT_EQ(monitors->waitingJobs(), 5u);
  // The running job has left the queue: its key queues a new job.
  monitors->enqueue("hold", false, value(7), done("hold again"));
  EXPECT_EQ(monitors->waitingJobs(), 6u);

  release.set_value();
  // Seven steps come from eight calls to enqueue: the first version of poll a was replaced and its
  // done step must not run either.
  ASSERT_TRUE(spinUntil([&] { return order.size() == 7; }));
  EXPECT_EQ(order, (std::vector<std::string>{"hold", "A=3", "B=4", "C=5", "poll a again=6",
                                             "poll b=2", "hold again=7"}));
  EXPECT_FALSE(replacedWorkRan);
  for (auto id : threads) EXPECT_EQ(id, std::this_thread::get_id());  // done steps: GUI thread
  EXPECT_EQ(monitors->waitingJobs(), 0u);
}

// Covers both halves of a rebuild: which configured entries become live records, and what a new
// record takes from the one it replaces.
TEST_F(MonitorsTest, RebuildKeepsWhatIsKnownOfMonitorsThatStayAndLeavesOutDisabledOnes) {
  MonitorSettings settings;
  // Three entries lead to one live monitor: "right" is disabled and the second "left" repeats an
  // id. The different matches A and C show which "left" was taken.
  settings.monitors = {configured("left", "A"), configured("right", "B", /*enabled=*/false),
                       configured("left", "C")};
  settings.gameMode = GameModeConfig{"left", 0x11, "Console", std::nullopt, true};
  writeSettings(settings);
  auto monitors = make();
  EXPECT_TRUE(monitors->monitors.empty());  // nothing before start() or rebuild()

  monitors->rebuild();
  ASSERT_EQ(monitors->monitors.size(), 1u);
  auto left = monitors->monitors[0];
  EXPECT_EQ(left->match, "A");  // the first entry of a repeated id wins
  EXPECT_NE(log().find("monitors: left is listed more than once in monitors.json; using the first"),
            std::string::npos);
  EXPECT_EQ(left->game, 0x11);
  EXPECT_EQ(monitors->gameMonitor(), left);
  EXPECT_EQ(monitors->monitor("right"), nullptr);
  EXPECT_EQ(monitors->monitor(std::nullopt), nullptr);
  ASSERT_EQ(left->inputs.size(), 2u);
  EXPECT_EQ(left->inputs[0].sub, "DisplayPort");
  EXPECT_EQ(left->inputs[1].label, "Console");

  // The first five fields set here must come through the rebuild. The last three, pendingCode,
  // levelHold and seq, describe a switch or hold under way; steps already queued hold the old
  // record, so the new one has to start without them.
  left->current = 0x11;
  left->levels["brightness"] = 0.5;
  left->maxima[0x10] = 100;
  left->powerOn = true;
  left->nativeFailures = 2;
  left->pendingCode = 0x0F;
  left->levelHold["power"] = std::chrono::steady_clock::now() + 1h;
  left->seq = 3;
  // Index 1 is "right", which had no live record before. It therefore has nothing to take over and
  // must come out empty, unlike "left".
  monitors->settings.monitors[1].enabled = true;
  monitors->rebuild();
  ASSERT_EQ(monitors->monitors.size(), 2u);
  auto kept = monitors->monitor("left");
  EXPECT_NE(kept, left);           // a new record...
  EXPECT_EQ(kept->current, 0x11);  // ...with what was known
  EXPECT_EQ(kept->levels, left->levels);
  EXPECT_EQ(kept->maxima, left->maxima);
  EXPECT_EQ(kept->powerOn, true);
  EXPECT_EQ(kept->nativeFailures, 2);
  EXPECT_FALSE(kept->pendingCode);  // but no switch or hold under way
  EXPECT_TRUE(kept->levelHold.empty());
  EXPECT_EQ(kept->seq, 0);
  EXPECT_FALSE(monitors->monitor("right")->current);  // re-enabled: fresh
}

// The only entry has an id and none of its other fields. Loading has to fall back to empty
// settings, and discovery must then find the plugged display as if it were new.
TEST_F(MonitorsTest, AMalformedSettingsFileGivesNoMonitorsButStillStarts) {
  testing::writeText(settingsFile_, R"({"monitors": [{"id": "x"}]})");
  hub_.plug(kModel, onDisplayPort(), kCapabilities);
  auto monitors = make();
  EXPECT_TRUE(monitors->settings.monitors.empty());
  monitors->start();
  ASSERT_TRUE(logged("monitors: DDC zenta-u27q native"));
  // Discovery saves the display it found to the same settings path, which would destroy what the
  // user had written. The old text must therefore survive unchanged under the second name.
  EXPECT_EQ(readText(settingsFile_ + ".unreadable"), R"({"monitors": [{"id": "x"}]})");
}

// The table fills these fields by position, so a new field has to go where the existing rows still
// line up. When `id` stays empty the probe must return nothing, and the expectations after it are
// not looked at.
struct ProbeCase {
  const char* what;
  Fault fault;
  std::string capabilities;
  // What the display reports as its current input. The probe takes it to be the Mac's when the
  // read works.
  uint16_t input;
  int index;
  std::string name = kModel;
  // What the probe gives: id, macInput, inputs as code:label:connector, brightness, volume.
  std::optional<std::string> id;
  int macInput = 0;
  std::vector<std::string> inputs = {};
  bool brightness = false;
  bool volume = false;
};

class MonitorsProbeTest : public ::testing::TestWithParam<ProbeCase> {};

// The probe is static and blocks, so it runs right here on the test thread, without controller,
// queue or event loop.
TEST_P(MonitorsProbeTest, TurnsWhatADisplayAnswersIntoSettings) {
  const auto& c = GetParam();
  // The raw pointer is kept just long enough to set the fault; the channel's unique_ptr then owns
  // the display and deletes it. The callback that is given a duration returns at once, so no time
  // is spent in it.
  auto* monitor =
      new SimulatedMonitor({{0x10, {30, 100}}, {0x60, {c.input, 0x12}}}, c.capabilities);
  monitor->set_fault(c.fault);
  DDCChannel channel(c.name, std::unique_ptr<platform::i2c::Bus>(monitor),
                     [](std::chrono::milliseconds) {});
  auto config = Monitors::probe(channel, c.index);
  // Checked before anything is read from the result. A row that expects nothing ends here, which
  // is its success.
  ASSERT_EQ(config.has_value(), c.id.has_value());
  if (!config) return;
  EXPECT_EQ(config->id, *c.id);
  EXPECT_EQ(config->match, c.name);
  EXPECT_EQ(config->name, Mccs::friendlyName(c.name));
  EXPECT_EQ(config->role, "");
  EXPECT_EQ(config->macInput, c.macInput);
  // Each input becomes one string with its code in decimal, so 0x0F labelled "Mac" on DisplayPort
  // reads "15:Mac:DisplayPort". A wrong code, label, connector or order then shows in one
  // comparison.
  std::vector<std::string> inputs;
  for (const auto& input : config->inputs)
    inputs.push_back(std::to_string(input.code) + ":" + input.label + ":" + input.connector);
  EXPECT_EQ(inputs, c.inputs);
  EXPECT_EQ(config->brightness, c.brightness);
  EXPECT_EQ(config->volume, c.volume);
  // Power control stays off even for the row whose capabilities list D6, so it takes a change of
  // the settings to turn it on.
  EXPECT_EQ(config->power, MonitorConfig::PowerControl::none);
  EXPECT_TRUE(config->enabled);
}

// A capability string that answers the request but has no vcp group, so the inputs can come only
// from the input read.
const std::string kNoVcp = "(prot(monitor)model(U27Q))";
// Lists neither 0x0F nor volume. One row uses it with a current input outside the list, another to
// see which input stands in when the read fails.
const std::string kTwoInputs = "(vcp(10 60(11 12)))";

// A current input outside the list is put in front of it: 0x05 becomes "Mac" on "Input 05", ahead
// of HDMI 1 and 2. When the read fails, the first listed input counts as the Mac's, here 0x11, or
// 0x0F when none is listed, and none gets the label "Mac". Occurrence 2 adds "-2" to the id. A
// name made of symbols leaves nothing for the id, so the first such display gets an empty one and
// the third "-3".
INSTANTIATE_TEST_SUITE_P(
    All, MonitorsProbeTest,
    ::testing::Values(ProbeCase{"everything",
                                Fault::kNone,
                                kCapabilities,
                                0x0F,
                                1,
                                kModel,
                                "zenta-u27q",
                                0x0F,
                                {"15:Mac:DisplayPort", "17:HDMI 1:HDMI 1", "18:HDMI 2:HDMI 2"},
                                true,
                                true},
                      ProbeCase{"second of a model on an unlisted input",
                                Fault::kNone,
                                kTwoInputs,
                                0x05,
                                2,
                                kModel,
                                "zenta-u27q-2",
                                0x05,
                                {"5:Mac:Input 05", "17:HDMI 1:HDMI 1", "18:HDMI 2:HDMI 2"},
                                true,
                                false},
                      ProbeCase{"input read fails",
                                Fault::kUnsupported,
                                kTwoInputs,
                                0x0F,
                                1,
                                kModel,
                                "zenta-u27q",
                                0x11,
                                {"17:HDMI 1:HDMI 1", "18:HDMI 2:HDMI 2"},
                                true,
                                false},
                      ProbeCase{"input read fails, no inputs listed",
                                Fault::kUnsupported,
                                "(vcp(62))",
                                0x0F,
                                1,
                                kModel,
                                "zenta-u27q",
                                0x0F,
                                {},
                                false,
                                true},
                      ProbeCase{"no capabilities",
                                Fault::kNone,
                                kNoVcp,
                                0x1B,
                                1,
                                kModel,
                                "zenta-u27q",
                                0x1B,
                                {"27:Mac:USB-C"},
                                true,
                                false},
                      ProbeCase{"answers nothing", Fault::kSilent, kCapabilities, 0x0F, 1, kModel},
                      ProbeCase{"a name of symbols",
                                Fault::kNone,
                                kNoVcp,
                                0x13,
                                1,
                                "#*!",
                                "",
                                0x13,
                                {"19:Mac:USB-C"},
                                true,
                                false},
                      ProbeCase{"a name of symbols, third",
                                Fault::kNone,
                                kNoVcp,
                                0x19,
                                3,
                                "#*?",
                                "-3",
                                0x19,
                                {"25:Mac:USB-C 2"},
                                true,
                                false}),
    [](const auto& info) {
      // The test framework takes only letters, digits and underscores in these names, and they
      // must differ from one another. "input read fails, no inputs listed" becomes
      // "input_read_fails__no_inputs_listed". The cast is needed because std::isalnum is undefined
      // for negative values.
      std::string name = info.param.what;
      for (char& c : name) c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
      return name;
    });

// Three displays meet two configured monitors. The first ZENTA goes to "desk", the TELLY to the
// disabled "tv", and the second ZENTA has no partner, so it is probed and added.
TEST_F(MonitorsTest, PairsTheNthDisplayOfANameWithTheNthConfiguredMonitorAndProbesTheRest) {
  MonitorSettings settings;
  settings.monitors = {configured("desk", kModel), configured("tv", "TELLY 55", false)};
  writeSettings(settings);
  auto first = hub_.plug(kModel, onDisplayPort(), kCapabilities);
  hub_.plug("TELLY 55", onDisplayPort(), kCapabilities);
  hub_.plug(kModel, onDisplayPort(), kCapabilities);

  auto monitors = make();
  monitors->start();
  monitors->start();  // does nothing
  // The new id ends in -2 because its channel is the second of its name. "tv" is missing from the
  // line since a disabled monitor has no live record to attach a channel to.
  ASSERT_TRUE(logged("monitors: DDC desk native, zenta-u27q-2 native"));
  // The disabled monitor took its display: only the second ZENTA was new.
  EXPECT_EQ(occurrences(log(), "monitors: found "), 1);
  EXPECT_NE(log().find("monitors: found Zenta U27Q\n"), std::string::npos);
  auto saved = MonitorSettings::load(settingsFile_);
  // Two configured monitors and the one found. The file and the settings in memory must agree, or
  // a later save would undo one of them.
  ASSERT_EQ(saved.monitors.size(), 3u);
  EXPECT_EQ(saved.monitors[2].id, "zenta-u27q-2");
  EXPECT_EQ(saved, monitors->settings);

  // The desk monitor reads over the first display's channel.
  auto desk = monitors->monitor("desk");
  // A failed read is stored as -1, so the wait below ends in either case and the comparison after
  // it reports the failure.
  std::optional<int> read;
  monitors->readInput(desk, true, [&](std::optional<int> code) { read = code.value_or(-1); });
  ASSERT_TRUE(spinUntil([&] { return read.has_value(); }));
  EXPECT_EQ(read, 0x0F);
  // Both ZENTA displays show 0x0F, so the value alone cannot tell which of them answered. Messages
  // counted by the first display show that its channel was used.
  int before = first->messages_received();
  EXPECT_GT(before, 0);

  // A second run pairs the same way, finds nothing new, and was the only other run.
  monitors->attachChannels();
  ASSERT_TRUE(spinUntil(
      [&] { return occurrences(log(), "monitors: DDC desk native, zenta-u27q-2 native") == 2; }));
  EXPECT_EQ(occurrences(log(), "monitors: found "), 1);
  // Two discovery lines in all: one from start(), one from the call above. A second start() that
  // launched a discovery of its own would make it three.
  EXPECT_EQ(occurrences(log(), "monitors: DDC "), 2);
}

// Follows the two failure counters: nativeFailures decides between channel and tool, while fails
// counts failed reads by either way. No settings file exists, so the first poll finds no live
// monitor and the tool's log starts empty.
TEST_F(MonitorsTest, ThreeFailedNativeReadsInARowHandAMonitorToTheTool) {
  auto display = hub_.plug(kModel, onDisplayPort(), kCapabilities);
  ::setenv("BETTERDISPLAY_OUTPUT", "4369", 1);  // 0x1111: HDMI 1
  auto monitors = make();
  monitors->start();
  ASSERT_TRUE(logged("monitors: DDC zenta-u27q native"));
  auto monitor = monitors->monitor("zenta-u27q");
  // readInput hands over the code without changing `current` or `fails`, so the read is passed to
  // applyRead here as well. It returns once the completion has run, which keeps the reads strictly
  // one after another.
  auto readOnce = [&] {
    bool finished = false;
    monitors->readInput(monitor, false, [&](std::optional<int> code) {
      monitors->applyRead(*monitor, code);
      finished = true;
    });
    return spinUntil([&] { return finished; });
  };

  display->set_fault(Fault::kSilent);
  ASSERT_TRUE(readOnce());
  ASSERT_TRUE(readOnce());
  EXPECT_EQ(monitor->nativeFailures, 2);
  display->set_fault(Fault::kNone);  // a success before the third resets the count
  ASSERT_TRUE(readOnce());
  EXPECT_EQ(monitor->nativeFailures, 0);
  EXPECT_EQ(monitor->current, 0x0F);
  EXPECT_EQ(monitor->fails, 0);

  display->set_fault(Fault::kSilent);
  // The count starts from 0 after the success above, so the third of these reads reaches
  // kNativeFailureLimit. That read still ends as a failure: the tool takes over with the next one,
  // and its log is empty until then.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(readOnce());
  const std::string line =
      "monitors: zenta-u27q native DDC keeps failing; using BetterDisplay for now";
  EXPECT_EQ(occurrences(log(), line), 1);
  EXPECT_EQ(monitor->fails, 3);
  EXPECT_EQ(toolCalls(), "");

  // The next read goes to the tool, which reads HDMI 1; the native count stays until discovery.
  ASSERT_TRUE(readOnce());
  EXPECT_EQ(toolCalls(), "get -nameLike=ZENTA U27Q -ddc -vcp=inputSelect\n");
  EXPECT_EQ(occurrences(log(), line), 1);
  // The tool printed 4369, which is 0x1111 with 0x11 in both bytes; the record must hold the plain
  // code 0x11.
  EXPECT_EQ(monitor->current, 0x11);
  EXPECT_EQ(monitor->fails, 0);
  EXPECT_NE(log().find("monitors: zenta-u27q is now on HDMI 1\n"), std::string::npos);
  // A successful read through the tool clears `fails` but not this count. If it did, the following
  // read would go back to the channel that keeps failing.
  EXPECT_EQ(monitor->nativeFailures, 3);

  display->set_fault(Fault::kNone);
  monitors->attachChannels();
  // The pointer was taken before this discovery, so seeing 0 through it means the same record was
  // given its channel again.
  ASSERT_TRUE(spinUntil([&] { return monitor->nativeFailures == 0; }));
}

// What the app does with two monitors of one model: found, saved, read natively, and handed to
// the command-line tool once they are gone.
TEST_F(MonitorsTest, HarnessStartsWithTwoMonitorsOfOneModelAndFallsBackWhenTheyAreGone) {
  hub_.plug(kModel, onDisplayPort(), kCapabilities);
  hub_.plug(kModel, onDisplayPort(), kCapabilities);
  ::setenv("BETTERDISPLAY_OUTPUT", "4369\\n", 1);
  // The one test here that lets the timer poll: at 20 ms, reads arrive without any call to poll().
  auto monitors = make(/*pollEvery=*/20ms);
  monitors->start();

  ASSERT_TRUE(logged("monitors: found Zenta U27Q, Zenta U27Q"));
  ASSERT_TRUE(logged("monitors: DDC zenta-u27q native, zenta-u27q-2 native"));
  // Parsed as plain JSON and not through MonitorSettings, so the key names in the file are checked
  // too.
  json saved = json::parse(readText(settingsFile_));
  ASSERT_EQ(saved["monitors"].size(), 2u);
  EXPECT_EQ(saved["monitors"][0]["id"], "zenta-u27q");
  EXPECT_EQ(saved["monitors"][1]["id"], "zenta-u27q-2");
  EXPECT_EQ(saved["monitors"][1]["inputs"][0],
            json({{"code", 15}, {"label", "Mac"}, {"connector", "DisplayPort"}}));

  // The poll timer reads both over their channels.
  ASSERT_TRUE(spinUntil([&] {
    return monitors->monitors.size() == 2 && monitors->monitors[0]->current == 0x0F &&
           monitors->monitors[1]->current == 0x0F;
  }));
  EXPECT_EQ(toolCalls(), "");

  // With no channels left, discovery must take the old ones away from the live monitors; otherwise
  // they would keep reading lines that lead nowhere.
  hub_.unplug();
  monitors->attachChannels();
  ASSERT_TRUE(logged("monitors: DDC zenta-u27q via BetterDisplay, zenta-u27q-2 via BetterDisplay"));
  ASSERT_TRUE(logged("monitors: zenta-u27q is now on HDMI 1"));
  ASSERT_TRUE(logged("monitors: zenta-u27q-2 is now on HDMI 1"));
  // Both monitors have the same match, so the tool gets the same command line for either of them,
  // and both end up on HDMI 1.
  EXPECT_NE(toolCalls().find("get -nameLike=ZENTA U27Q -ddc -vcp=inputSelect\n"),
            std::string::npos);
}

// Takes three switches through their ends: one that shows on the fifth send, one the display keeps
// ignoring, and one whose writes fail by both ways.
TEST_F(MonitorsTest, ASwitchIsSentAgainUntilItShowsAndGivesUpAfterFiveSends) {
  auto monitors = startDesk(onDisplayPort());
  auto desk = monitors->monitor("desk");
  display_->ignore_sets(8);  // four switches, each written twice
  monitors->switchInput(desk, 0x11, "web");
  // The target counts as the input while it settles.
  EXPECT_EQ(desk->pendingCode, 0x11);
  EXPECT_EQ(desk->pendingUntil, now_ + 6s);
  ASSERT_TRUE(logged("monitors: web: desk -> Console"));
  // The fifth send is the first one the display obeys: 8 ignored writes at 2 per send cover sends
  // one to four, which leaves four resend lines.
  ASSERT_TRUE(spinUntil([&] { return desk->current == 0x11 && !desk->pendingCode; }));
  EXPECT_EQ(occurrences(log(), "monitors: desk not switched yet, resending\n"), 4);
  EXPECT_EQ(display_->feature(0x60)->current, 0x11);
  EXPECT_EQ(occurrences(log(), "gave up"), 0);
  // The target was the console, which gives no reason to wake the Mac's displays.
  EXPECT_EQ(power_.activities(), 0);

  // A switch back to the Mac's input wakes the Mac's displays first.
  display_->ignore_sets(1000);
  monitors->switchInput(desk, 0x0F, "HA");
  EXPECT_EQ(power_.activities(), 1);
  ASSERT_TRUE(logged("monitors: gave up: desk still reads Console after 5 tries"));
  // Four resends from the first switch and four from this one: the fifth send is the last and is
  // followed by giving up.
  EXPECT_EQ(occurrences(log(), "monitors: desk not switched yet, resending\n"), 8);
  EXPECT_FALSE(desk->pendingCode);
  // Giving up clears the target, and the record is left with what the display really shows.
  EXPECT_EQ(desk->current, 0x11);

  // A failed native write goes to the tool in the same job; here both fail.
  display_->set_fault(Fault::kSilent);
  ::setenv("BETTERDISPLAY_STATUS", "1", 1);
  monitors->switchInput(desk, 0x12, "web");
  ASSERT_TRUE(logged("monitors: gave up: desk still reads nothing after 5 tries"));
  ::unsetenv("BETTERDISPLAY_STATUS");
  // All five failures come from this switch. The sends the display ignored earlier were not
  // counted as failed, since the write itself went through and only the read-back showed
  // otherwise.
  EXPECT_EQ(occurrences(log(), "monitors: input set on desk failed\n"), 5);
  EXPECT_EQ(occurrences(toolCalls(), "set -nameLike=ZENTA U27Q -ddc -vcp=inputSelect -value=18\n"),
            5);
}

// Holds a switch in its settle window and feeds reads by hand, to see what gets through before and
// after the window closes.
TEST_F(MonitorsTest, ReadsOtherThanTheTargetAreIgnoredWhileASwitchSettles) {
  auto options = defaults();
  options.verifyAfter = 1h;  // no read-back in this test
  // These options come from defaults(), so they carry a channel source and startDesk keeps them
  // with the long read-back delay.
  auto monitors = startDesk(onDisplayPort(), MonitorConfig::PowerControl::none, options);
  auto desk = monitors->monitor("desk");
  monitors->applyRead(*desk, 0x0F);
  display_->ignore_sets(1000);
  monitors->switchInput(desk, 0x11, "web");
  ASSERT_TRUE(settled(*monitors));

  // 0x12 is neither the old input nor the target. Taken at face value it would show a monitor in
  // the middle of a switch jumping to a third input.
  monitors->applyRead(*desk, 0x12);
  EXPECT_EQ(desk->current, 0x0F);
  EXPECT_EQ(desk->pendingCode, 0x11);
  now_ += 7s;  // the window has passed: reads count again, the target stays until it shows
  monitors->applyRead(*desk, 0x12);
  EXPECT_EQ(desk->current, 0x12);
  EXPECT_EQ(desk->pendingCode, 0x11);
  // "desk" has no configured input 0x12, so its name in the log is the hexadecimal code.
  EXPECT_NE(log().find("monitors: desk is now on 0x12\n"), std::string::npos);

  // A code that is not 16 bits is never sent.
  for (int code : {-1, 0x10000}) monitors->switchInput(desk, code, "web");
  EXPECT_EQ(monitors->waitingJobs(), 0u);
  EXPECT_NE(log().find("monitors: web: desk -> 65536 refused: not an input code\n"),
            std::string::npos);
  EXPECT_EQ(desk->pendingCode, 0x11);
}

// Brightness is 30 of 75, which gives 0.4. Volume reports 37 with a maximum of 0, which cannot be
// divided by, so 100 is used and no maximum is remembered for it.
TEST_F(MonitorsTest, LevelsAreScaledByTheMonitorsMaximumAndHeldAfterAChange) {
  auto monitors = startDesk({{0x10, {30, 75}}, {0x60, {0x0F, 0x12}}, {0x62, {37, 0}}});
  auto desk = monitors->monitor("desk");
  monitors->pollLevels();
  ASSERT_TRUE(settled(*monitors));
  EXPECT_DOUBLE_EQ(desk->levels["brightness"], 0.4);
  EXPECT_EQ(desk->maxima, (std::map<uint8_t, uint16_t>{{0x10, 75}}));
  EXPECT_DOUBLE_EQ(desk->levels["volume"], 0.37);  // a maximum of 0 counts as unknown: 100

  monitors->setLevel(desk, "brightness", 0.5);
  EXPECT_EQ(desk->levels["brightness"], 0.5);  // shown at once
  ASSERT_TRUE(settled(*monitors));
  // Half of 75 is 37.5, and the display takes whole steps, so the value is rounded to 38.
  EXPECT_EQ(display_->feature(0x10)->current, 38);  // 37.5 away from zero

  // Within the hold a poll's value is not shown; after it, it is.
  monitors->pollLevels();
  ASSERT_TRUE(settled(*monitors));
  EXPECT_EQ(desk->levels["brightness"], 0.5);
  // Past the 6 s hold. The poll now shows what the display really has, 38 of 75 or about 0.507,
  // and no longer the 0.5 that was asked for.
  now_ += 7s;
  monitors->pollLevels();
  ASSERT_TRUE(settled(*monitors));
  EXPECT_DOUBLE_EQ(desk->levels["brightness"], 38.0 / 75);

  struct Case {
    double value, shown;
    uint16_t written;
  };
  // The value is clamped before it is scaled: 1.4 becomes 1 and writes 75, and -0.2 becomes 0 and
  // writes 0.
  for (auto [value, shown, written] : {Case{1.4, 1, 75}, Case{-0.2, 0, 0}}) {
    monitors->setLevel(desk, "brightness", value);
    EXPECT_EQ(desk->levels["brightness"], shown);
    ASSERT_TRUE(settled(*monitors));
    EXPECT_EQ(display_->feature(0x10)->current, written);
  }
  // With no maximum known, the volume scales by 100.
  monitors->setLevel(desk, "volume", 0.5);
  ASSERT_TRUE(settled(*monitors));
  // The value sent is 50, half of the assumed 100. Scaling by the reported maximum of 0 would have
  // sent 0.
  EXPECT_EQ(display_->sent().back(), (std::vector<uint8_t>{0x84, 0x03, 0x62, 0x00, 50, 0xE8}));
}

// The tool fails throughout, so once the display goes silent no write has a way left. startDesk
// still works because the failing early polls only have to finish, not to succeed.
TEST_F(MonitorsTest, AFailedLevelOrPowerWritePutsBackWhatWasShown) {
  ::setenv("BETTERDISPLAY_STATUS", "1", 1);
  auto monitors =
      startDesk({{0x10, {30, 100}}, {0x60, {0x0F, 0x12}}, {0x62, {5, 50}}, {0xD6, {4, 5}}});
  auto desk = monitors->monitor("desk");
  monitors->pollLevels();
  ASSERT_TRUE(settled(*monitors));
  EXPECT_EQ(desk->powerOn, false);  // 4: standby
  EXPECT_DOUBLE_EQ(desk->levels["brightness"], 0.3);

  display_->set_fault(Fault::kSilent);
  // Both writes are queued before either can run, and the check that follows sees the new power
  // state while its job has not reported back.
  monitors->setPower(desk, true);
  monitors->setLevel(desk, "brightness", 0.9);
  EXPECT_EQ(desk->powerOn, true);
  ASSERT_TRUE(settled(*monitors));
  ::unsetenv("BETTERDISPLAY_STATUS");
  EXPECT_NE(log().find("monitors: power desk on\n"), std::string::npos);
  EXPECT_NE(log().find("monitors: power desk failed\n"), std::string::npos);
  EXPECT_NE(log().find("monitors: set brightness on desk failed\n"), std::string::npos);
  EXPECT_EQ(desk->powerOn, false);
  EXPECT_DOUBLE_EQ(desk->levels["brightness"], 0.3);
  // The hold goes with the failed value. Were it kept, polls would be ignored for the rest of the
  // 6 s although nothing had changed.
  EXPECT_TRUE(desk->levelHold.empty());
  // The level write fell back to the tool, which failed too.
  EXPECT_EQ(toolCalls(), "set -nameLike=ZENTA U27Q -brightness=0.900\n");
}

// Display and tool give opposite answers, on over DDC and off from the tool, so the result shows
// which of them was asked.
TEST_F(MonitorsTest, PowerGoesThroughTheToolForMonitorsSetSoAndNowhereWithoutControl) {
  ::setenv("BETTERDISPLAY_OUTPUT", "off\\n", 1);
  auto monitors =
      startDesk({{0x60, {0x0F, 0x12}}, {0xD6, {1, 5}}}, MonitorConfig::PowerControl::betterDisplay);
  auto desk = monitors->monitor("desk");
  // Without level controls the level poll asks for the power state alone, which keeps the tool's
  // log to the two lines expected below.
  desk->hasBrightness = desk->hasVolume = false;
  monitors->pollLevels();
  ASSERT_TRUE(settled(*monitors));
  EXPECT_EQ(desk->powerOn, false);  // the tool's answer, not the DDC one
  monitors->setPower(desk, true);
  ASSERT_TRUE(settled(*monitors));
  EXPECT_EQ(desk->powerOn, true);
  EXPECT_EQ(toolCalls(),
            "get -nameLike=ZENTA U27Q -hardwareBacklight\n"
            "set -nameLike=ZENTA U27Q -hardwareBacklight=on\n");

  // From here neither a write nor a poll may touch the power state. The number of log lines is
  // kept to show that setPower did not even announce a change.
  desk->powerControl = MonitorConfig::PowerControl::none;
  int lines = occurrences(log(), "\n");
  monitors->setPower(desk, false);
  monitors->pollLevels();
  EXPECT_EQ(monitors->waitingJobs(), 0u);
  EXPECT_EQ(desk->powerOn, true);
  EXPECT_EQ(occurrences(log(), "\n"), lines);
}

// The game monitor "desk" (console on HDMI 1) and "side", of the same model, not started: the
// tests set what the records know.
class MonitorStateTest : public MonitorsTest {
 protected:
  // Hides the base fixture's make(). rebuild() gives the records without start(), so there is no
  // discovery, no timer and no channel to change what a test sets. "desk" has brightness without
  // volume and "side" the reverse, so both sides of each flag can be checked.
  std::unique_ptr<Monitors> make(std::string consoleName = "PlayBox") {
    MonitorConfig desk = configured("desk", kModel);
    desk.brightness = true;
    desk.power = MonitorConfig::PowerControl::ddc;
    desk.role = "Desk";
    desk.inputs[1].label = "PS5";
    MonitorConfig side = configured("side", kModel);
    side.volume = true;
    GameModeConfig game{"desk", 0x11, std::move(consoleName), std::nullopt, false};
    writeSettings(MonitorSettings{{desk, side}, game});
    auto monitors = std::make_unique<Monitors>(defaults());
    monitors->rebuild();
    return monitors;
  }
  // The state keeps its keys in insertion order; parsing its text again gives a plain json value
  // that compares without regard to order.
  static json monitorIn(const nlohmann::ordered_json& state, int index) {
    return json::parse(state["monitors"][index].dump());
  }
};

// "desk" takes screen 7, the first whose name contains its match in any case; that screen is then
// used up, so "side" gets 9. Screen 5 matches neither.
TEST_F(MonitorStateTest, DescribesEachMonitorInItsOrderAndPairsItWithAScreenByName) {
  screens_ = {{5, "Built-in", {0, 0, 1440, 900}, 300, 190},
              {7, "Left zenta u27q", {-2560, 0, 2560, 1440}, 597, 336},
              {9, "ZENTA U27Q", {1440, 0, 2560, 1440}, 0, 0}};
  auto monitors = make();
  auto desk = monitors->monitor("desk");
  monitors->applyRead(*desk, 0x11);
  desk->levels["brightness"] = 0.4;
  desk->levels["volume"] = 0.9;  // it has no volume control: not shown
  auto state = monitors->state();
  // Compared as text, so the order of the keys is pinned as well as their values.
  EXPECT_EQ(state["monitors"][0].dump(),
            R"({"id":"desk","name":"ZENTA U27Q","role":"Desk","mac":15,"pending":false,)"
            R"("online":true,"inputs":[{"code":15,"label":"Mac","defaultLabel":"DisplayPort",)"
            R"("custom":true,"sub":"DisplayPort"},{"code":17,"label":"PS5",)"
            R"("defaultLabel":"HDMI 1","custom":true,"sub":"HDMI 1"}],"hasVolume":false,)"
            R"("hasBrightness":true,"canPower":true,"powerOn":true,"game":17,)"
            R"("gameName":"PlayBox","current":17,"short":"Desk","displayId":7,)"
            R"("frame":[-2560.0,0.0,2560.0,1440.0],"mm":[597.0,336.0],"brightness":0.4})");
  json side = monitorIn(state, 1);
  EXPECT_EQ(side["short"], "ZENTA U27Q");
  EXPECT_EQ(side["displayId"], 9);  // the other screen of the same name
  // Screen 9 reports 0 by 0 mm, and a size of zero is left out instead of being shown.
  EXPECT_FALSE(side.contains("mm"));
  EXPECT_FALSE(side.contains("game"));
  // "side" was never read. It counts as offline, and the input and volume it would otherwise list
  // are absent, not given as zero.
  EXPECT_FALSE(side["online"]);
  EXPECT_FALSE(side.contains("current"));
  EXPECT_FALSE(side.contains("volume"));
  EXPECT_FALSE(side["canPower"]);
  EXPECT_EQ(monitors->screens(), (std::map<std::string, uint32_t>{{"desk", 7}, {"side", 9}}));

  EXPECT_EQ(state["ha"], false);
  EXPECT_EQ(state["displaysOn"], true);
  EXPECT_FALSE(state.contains("mac"));  // no sound output here
  power_.setAsleep(true);
  EXPECT_EQ(monitors->state()["displaysOn"], false);
}

// An input read counts for the display only once it is believed: the target hides it during the
// window, and two failed reads in a row leave the monitor online.
TEST_F(MonitorStateTest, ShowsASettlingSwitchsTargetAndGoesOfflineOnTheThirdFailedRead) {
  auto monitors = make("");
  auto desk = monitors->monitor("desk");
  EXPECT_EQ(monitorIn(monitors->state(), 0)["gameName"], "");
  monitors->applyRead(*desk, 0x0F);
  // Set directly, without switchInput, so that no send or read-back can clear the target during
  // the test.
  desk->pendingCode = 0x11;
  desk->pendingUntil = now_ + 6s;
  json shown = monitorIn(monitors->state(), 0);
  EXPECT_EQ(shown["pending"], true);
  EXPECT_EQ(shown["current"], 0x11);
  now_ += 7s;  // the window has passed, though the read-back has not cleared the target
  shown = monitorIn(monitors->state(), 0);
  EXPECT_EQ(shown["pending"], false);
  EXPECT_EQ(shown["current"], 0x0F);

  monitors->applyRead(*desk, std::nullopt);
  monitors->applyRead(*desk, std::nullopt);
  EXPECT_EQ(monitorIn(monitors->state(), 0)["online"], true);
  // The third failure in a row. A success in between would have started the count again.
  monitors->applyRead(*desk, std::nullopt);
  EXPECT_EQ(monitorIn(monitors->state(), 0)["online"], false);
}

TEST_F(MonitorStateTest, LabelsAreTrimmedCutAndResetToTheConnectorWhenEmpty) {
  auto monitors = make();
  struct Case {
    std::string given;
    std::string stored;
  };
  // Only blanks and tabs are trimmed, so "Line\n" keeps its line end. Thirty characters are cut to
  // 24, and a label that is empty after trimming becomes the connector's name, HDMI 1.
  const Case cases[] = {{"  Switch  ", "Switch"},
                        {" \tSwitch\t ", "Switch"},
                        {std::string(30, 'x'), std::string(24, 'x')},
                        {"Line\n", "Line\n"},
                        {"   ", "HDMI 1"},
                        {"", "HDMI 1"}};
  for (const auto& c : cases) {
    ASSERT_TRUE(monitors->setLabel(*monitors->monitor("side"), 0x11, c.given));
    // Loaded from the file again, which shows that the label was saved and not just changed in
    // memory.
    EXPECT_EQ(MonitorSettings::load(settingsFile_).monitors[1].inputs[1].label, c.stored);
    json input = monitorIn(monitors->state(), 1)["inputs"][1];
    EXPECT_EQ(input["label"], c.stored);
    // An input counts as custom when its label differs from the connector's name, so resetting a
    // label also clears this flag.
    EXPECT_EQ(input["custom"], c.stored != "HDMI 1");
  }

  // Two refusals follow: an input "side" does not have, and a monitor that is not in the settings.
  // Neither may rewrite the file.
  std::string before = readText(settingsFile_);
  EXPECT_FALSE(monitors->setLabel(*monitors->monitor("side"), 0x12, "Nope"));
  Monitors::Monitor stranger(configured("stranger", kModel), std::nullopt);
  EXPECT_FALSE(monitors->setLabel(stranger, 0x11, "Nope"));
  EXPECT_EQ(readText(settingsFile_), before);
}

// Asks a real X server of 640 by 480 for its screens, once without an EDID and once with one, to
// see where name and serial number come from.
TEST_F(MonitorStateTest, TheXServersScreensAreNamedByTheirMonitorsEdids) {
  auto xvfb = platform::capture::testing::Xvfb::start(640, 480);
  ASSERT_TRUE(xvfb) << xvfb.error().message;
  // Without an EDID, the server's name for the display.
  auto screens = Monitors::systemScreens();
  ASSERT_EQ(screens.size(), 1u);
  EXPECT_EQ(screens[0].name, "screen");
  EXPECT_EQ(screens[0].serial, "");
  EXPECT_EQ(screens[0].frame, (Rect{0, 0, 640, 480}));
  EXPECT_GT(screens[0].widthMm, 0);

  // The EDID is attached to the output called "screen", the name the server gave above. The object
  // is kept in a variable so that it is still there when the screens are read again.
  platform::displays::testing::MonitorEdids edids(
      {{"screen", platform::displays::testing::make_edid(kModel, "ZQ1001")}});
  screens = Monitors::systemScreens();
  ASSERT_EQ(screens.size(), 1u);
  EXPECT_EQ(screens[0].name, kModel);
  EXPECT_EQ(screens[0].serial, "ZQ1001");
}

// By order alone "desk" would get screen 7. Its channel carries ZQ1001, which is the serial number
// of screen 9, so the serial number has to win over the order.
TEST_F(MonitorStateTest, MonitorsOfOneNameGoToTheScreensOfTheirSerialNumbers) {
  // The second display listed is the first monitor's: its channel names the serial number.
  screens_ = {{7, kModel, {0, 0, 2560, 1440}, 0, 0, "ZQ2002"},
              {9, kModel, {2560, 0, 2560, 1440}, 0, 0, "ZQ1001"}};
  hub_.plug(kModel, onDisplayPort(), kCapabilities, "ZQ1001");
  hub_.plug(kModel, onDisplayPort(), kCapabilities, "ZQ2002");
  auto monitors = make();
  // The serial numbers reach the monitors with their channels, so this test needs start() and a
  // finished discovery, unlike the others of its fixture.
  monitors->start();
  ASSERT_TRUE(logged("monitors: DDC desk native, side native"));
  EXPECT_EQ(monitors->screens(), (std::map<std::string, uint32_t>{{"desk", 9}, {"side", 7}}));

  // Screens that give no serial number go in the order of the monitors.
  screens_[0].serial = screens_[1].serial = "";
  EXPECT_EQ(monitors->screens(), (std::map<std::string, uint32_t>{{"desk", 7}, {"side", 9}}));
}

constexpr const char* kToken = "long-lived-token";
constexpr const char* kGame = "input_boolean.game_mode";

// Game mode on "desk" (the Mac on DisplayPort, the console on HDMI 1), with a Home Assistant
// client of the test's own on a fake server, and the away mode recorded.
class GameModeTest : public MonitorsTest {
 protected:
  // Address, switch and token are saved before the client is made, so they are there whenever it
  // reads them. The short retry delay keeps a lost connection from holding up a test.
  GameModeTest() {
    HomeAssistantConfig{server_.url(), std::nullopt, kGame}.save();
    HomeAssistantConfig::setToken(std::string(kToken));
    HomeAssistant::Timing timing;
    timing.retryAfter = 40ms;
    ha_ = std::make_unique<HomeAssistant>(timing);
  }

  // Connects Home Assistant, which reports the Game Mode switch as `reported`, then starts the
  // controller over a plugged desk that shows the Mac.
  std::unique_ptr<Monitors> start(std::optional<std::string> reported = "off",
                                  bool withGameMode = true) {
    // The controller starts first and reads the monitor once over its channel; Home Assistant
    // connects after that. When its first report arrives the monitor's input is thus already known
    // and can be compared with it. Passing nullopt leaves Home Assistant unconnected.
    std::optional<GameModeConfig> game;
    if (withGameMode) game = GameModeConfig{"desk", 0x11, "PlayBox", std::nullopt, false};
    writeSettings(MonitorSettings{{configured("desk", kModel)}, game});
    display_ = hub_.plug(kModel, onDisplayPort(), kCapabilities);
    auto options = defaults();
    options.homeAssistant = ha_.get();
    auto monitors = std::make_unique<Monitors>(options);
    // Set before start(), so the away states that follow the very first reads are recorded too.
    monitors->setAway({nullptr, [this](bool away) { aways_.push_back(away); }});
    monitors->start();
    EXPECT_TRUE(logged("monitors: DDC desk native"));
    // The first read went to the command-line tool before the channel was found.
    EXPECT_TRUE(settled(*monitors));
    // A poll made now goes over the channel and brings in 0x0F, the input the plugged display
    // shows.
    monitors->poll();
    EXPECT_TRUE(settled(*monitors));
    if (reported) {
      connect();
      report(*reported, /*initial=*/true);
      EXPECT_TRUE(spinUntil([&] { return monitors->haState == reported; }));
      EXPECT_TRUE(settled(*monitors));
    }
    return monitors;
  }
  void connect() {
    ha_->start();
    // A failed assertion leaves connect() but not the test that called it.
    ASSERT_TRUE(spinUntil([&] { return ha_->connected(); }));
  }
  // The first report lists the entity under "a" with its state in full; a later one puts it under
  // "c" with the new state inside "+". The client tells a subscription from a change by this form.
  void report(const std::string& state, bool initial) {
    json entry = {{kGame, initial ? json{{"s", state}} : json{{"+", {{"s", state}}}}}};
    server_.sendToAll({{"type", "event"}, {"event", {{initial ? "a" : "c", entry}}}});
  }
  // The Game Mode services sent to Home Assistant so far.
  std::vector<std::string> pushed() {
    std::vector<std::string> services;
    for (auto& entry : server_.receivedOfType("call_service"))
      services.push_back(entry.message["service"].get<std::string>());
    return services;
  }

  // Declared before ha_, so the client is destroyed while its server still exists.
  testing::FakeHomeAssistant server_{kToken};
  std::unique_ptr<HomeAssistant> ha_;
  std::vector<bool> aways_;
};

// A change that came from Home Assistant must not be sent back to it, or the two would keep
// answering each other.
TEST_F(GameModeTest, HomeAssistantTurningGameModeOnSwitchesTheMonitorAndPushesNothingBack) {
  auto monitors = start();
  auto desk = monitors->monitor("desk");
  ASSERT_EQ(desk->current, 0x0F);
  EXPECT_EQ(aways_.back(), false);

  report("on", /*initial=*/false);
  ASSERT_TRUE(logged("monitors: HA: desk -> Console"));
  // The settling target counts at once.
  EXPECT_EQ(aways_.back(), true);
  // Each new switch raises seq, so an unchanged value after the repeated report shows that no
  // second switch was begun.
  int seq = desk->seq;
  report("on", /*initial=*/false);  // already on its way
  ASSERT_TRUE(spinUntil([&] { return desk->current == 0x11 && !desk->pendingCode; }));
  EXPECT_EQ(display_->feature(0x60)->current, 0x11);
  EXPECT_EQ(desk->seq, seq);
  monitors->poll();
  ASSERT_TRUE(settled(*monitors));
  // The reported "on" was remembered as Home Assistant's state, so the later reads of the console
  // find nothing to push.
  EXPECT_TRUE(pushed().empty());
  EXPECT_EQ(monitors->haState, "on");

  // Anything but "on" sends the monitor back to the Mac.
  report("unavailable", /*initial=*/false);
  ASSERT_TRUE(logged("monitors: HA: desk -> Mac"));
  EXPECT_EQ(aways_.back(), false);
}

// Reads are fed in by hand while the plugged display still shows the Mac; with hourly polling no
// real read comes in between.
TEST_F(GameModeTest, TheMonitorsInputIsPushedOnceEachTimeItsGameModeChanges) {
  auto monitors = start();
  auto desk = monitors->monitor("desk");
  monitors->applyRead(*desk, 0x11);
  monitors->applyRead(*desk, 0x11);
  ASSERT_TRUE(spinUntil([&] { return !pushed().empty(); }));
  EXPECT_EQ(pushed(), (std::vector<std::string>{"turn_on"}));
  EXPECT_EQ(occurrences(log(), "monitors: HA Game Mode -> on\n"), 1);
  // Away is set on both reads, although the switch is pushed once: the away mode is simply told
  // its state again, and only the push depends on a change.
  EXPECT_EQ(std::count(aways_.begin(), aways_.end(), true), 2);

  // A third input: away, but no game.
  monitors->applyRead(*desk, 0x12);
  ASSERT_TRUE(spinUntil([&] { return pushed().size() == 2; }));
  EXPECT_EQ(pushed().back(), "turn_off");
  EXPECT_EQ(aways_.back(), true);

  // Home Assistant refuses: the state is pushed again on the next read.
  server_.setServiceSucceeds(false);
  monitors->applyRead(*desk, 0x11);
  ASSERT_TRUE(logged("ha: a switch change was refused: Service not found."));
  // After a refusal it is no longer known what Home Assistant has, so the remembered state is
  // cleared. The next read then pushes even though the monitor's input did not change.
  ASSERT_TRUE(spinUntil([&] { return !monitors->haState; }));
  server_.setServiceSucceeds(true);
  monitors->applyRead(*desk, 0x11);
  // The four calls are on, off, the refused on and its repetition.
  ASSERT_TRUE(spinUntil([&] { return pushed().size() == 4; }));
  EXPECT_EQ(pushed().back(), "turn_on");
  EXPECT_EQ(monitors->haState, "on");
}

// A first report is treated unlike a change: it can be out of date, so it corrects Home Assistant
// and leaves the monitor alone.
TEST_F(GameModeTest, AtSubscriptionTheMonitorWinsAndHomeAssistantIsCorrected) {
  // The monitor changed while Home Assistant was away: nothing could be pushed then.
  auto monitors = start(std::nullopt);
  monitors->applyRead(*monitors->monitor("desk"), 0x11);
  // Nothing may be remembered as pushed while there is no connection, or the difference would go
  // unnoticed once it is made.
  EXPECT_FALSE(monitors->haState);
  connect();
  report("off", /*initial=*/true);
  ASSERT_TRUE(spinUntil([&] { return pushed().size() == 1; }));
  EXPECT_EQ(pushed().back(), "turn_on");

  // Reported "on" at subscription while the monitor shows the Mac: corrected, not switched.
  monitors->applyRead(*monitors->monitor("desk"), 0x0F);
  ASSERT_TRUE(spinUntil([&] { return pushed().size() == 2; }));
  int seq = monitors->monitor("desk")->seq;
  report("on", /*initial=*/true);
  ASSERT_TRUE(spinUntil([&] { return pushed().size() == 3; }));
  EXPECT_EQ(pushed().back(), "turn_off");
  // The same "on" as a change would have switched the monitor to the console; as a first report it
  // must not start a switch.
  EXPECT_EQ(monitors->monitor("desk")->seq, seq);
}

// Without a game monitor there is nothing to switch, to set away or to push. Reading the console's
// input, which triggers all that in the other tests, has no such effect here.
TEST_F(GameModeTest, WithoutAGameModeReportsAreOnlyRemembered) {
  auto monitors = start("off", /*withGameMode=*/false);
  report("on", /*initial=*/false);
  ASSERT_TRUE(spinUntil([&] { return monitors->haState == "on"; }));
  monitors->applyRead(*monitors->monitor("desk"), 0x11);
  ASSERT_TRUE(settled(*monitors));
  EXPECT_EQ(monitors->monitor("desk")->seq, 0);
  EXPECT_TRUE(aways_.empty());
  EXPECT_TRUE(pushed().empty());
}

}  // namespace
}  // namespace tavlo
