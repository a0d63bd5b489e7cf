/*
 * Exercises the update model by playing the framework's part: a test calls the delegate as the
 * framework would, then looks at the model's properties, its replies, the log and the fake
 * updater's counters. `start()` builds the fake through the injected factory, so the tests send
 * callbacks only after it. The test and the fake share one state object, and time passes only
 * through `advance`, so minutes of idle watching run at once and in a fixed order. The last test
 * goes over HTTP and pumps Qt events by hand, because the route handlers need the GUI thread.
 */
#include "Mac/Updates/Updates.h"

#include <future>
#include <map>
#include <vector>

#include <gtest/gtest.h>
#include <QCoreApplication>
#include <nlohmann/json.hpp>

#include "Mac/Files/testing/FileRoutesTesting.h"
#include "platform/updater/testing/fake_updater.h"
#include "tests/support/temp_home.h"
#include "tests/support/wait.h"

namespace tavlo {
namespace {

using namespace std::chrono_literals;
using platform::updater::testing::FakeUpdater;
using platform::updater::testing::FakeUpdaterState;
using testing::countOf;
using testing::TempHome;

// Counted in the log text, so it has to match the model's message word for word.
constexpr const char* kNothingToInstall =
    "updates: a phone asked to update, but there's nothing to install";
// The text a phone gets with a 409; compared both inside the raw JSON body and as its parsed
// "error".
constexpr const char* kInstallOnTheMac = "Install the update on your Mac: Tavlo's menu shows it.";

// The model's clock and sleeps: time moves only when the test says, and each sleep wakes when
// the time it waits for has come.
class ManualTime {
 public:
  Updates::TimePoint now() const { return now_; }
  void sleep(std::chrono::milliseconds delay, std::function<void()> wake) {
    sleepers_.emplace(now_ + delay, std::move(wake));
  }
  // Moves the clock on by `by`, waking each sleeper whose time comes, in order.
  void advance(std::chrono::milliseconds by) {
    auto end = now_ + by;
    while (!sleepers_.empty() && sleepers_.begin()->first <= end) {
      auto first = sleepers_.begin();
      // The clock stands at the sleeper's own time while it runs, so a new sleep counts from
      // there: a watch woken at 60 s sleeps until 120 s, and one long `advance` carries it through
      // every check that falls due.
      now_ = first->first;
      auto wake = std::move(first->second);
      // Taken out before it runs, since `wake` may call `sleep` and change the map; the loop then
      // looks afresh at what is due first.
      sleepers_.erase(first);
      wake();
    }
    now_ = end;
  }
  std::size_t sleeping() const { return sleepers_.size(); }

 private:
  Updates::TimePoint now_{std::chrono::hours(1000)};
  // Ordered by wake time, so the first entry is the next due. Two sleeps may end at the same
  // moment; they wake in the order they were added.
  std::multimap<Updates::TimePoint, std::function<void()>> sleepers_;
};

class UpdatesTest : public ::testing::Test {
 protected:
  UpdatesTest() : updates_(options()) {}

  // The functions capture the fixture and read `busy_` and `time_` when called, so a test can
  // change them after the model is built.
  Updates::Options options() {
    Updates::Options options;
    // Runs inside `start()`. The model owns the fake, but the state stays shared with the fixture,
    // which keeps a view of the counters and the delegate.
    options.updater = [this](const std::string& version) {
      state_->version = version;
      return std::make_unique<FakeUpdater>(state_);
    };
    options.currentVersion = [] { return std::string("1.0.0"); };
    options.busy = [this] { return busy_; };
    options.now = [this] { return time_.now(); };
    options.sleep = [this](std::chrono::milliseconds delay, std::function<void()> wake) {
      time_.sleep(delay, std::move(wake));
    };
    return options;
  }

  platform::updater::UpdaterDelegate& framework() { return *state_->delegate; }
  // The framework has downloaded `version`; the handler it hands over counts its runs.
  void downloaded(const std::string& version) {
    // True is the model's word that it takes charge of the install; from then on the idle watch
    // may run the handler.
    EXPECT_TRUE(framework().will_install_on_quit(version, [this] { ++installs_; }));
  }

  TempHome home_;
  std::shared_ptr<FakeUpdaterState> state_ = std::make_shared<FakeUpdaterState>();
  ManualTime time_;
  bool busy_ = false;
  int installs_ = 0;
  // Declared last: its options use the members above, which must exist before it and outlive it.
  Updates updates_;
};

TEST_F(UpdatesTest, StatusChecksTheFeedAtMostEveryTenMinutesWhileNothingIsReady) {
  updates_.status();
  EXPECT_EQ(state_->background_checks, 0) << "no updater before start";

  updates_.start();
  EXPECT_EQ(state_->version, "1.0.0");
  state_->set_can_check(false);
  updates_.status();
  EXPECT_EQ(state_->background_checks, 0) << "the updater cannot check";

  state_->set_can_check(true);
  EXPECT_TRUE(updates_.canCheck());
  updates_.status();
  EXPECT_EQ(state_->background_checks, 1) << "the first status after launch checks";
  // The interval has to be exceeded: 600 s after the first check nothing happens, and one second
  // more starts the second.
  time_.advance(600s);
  updates_.status();
  EXPECT_EQ(state_->background_checks, 1);
  time_.advance(1s);
  updates_.status();
  EXPECT_EQ(state_->background_checks, 2);

  downloaded("1.1.0");
  // Long enough for another check if nothing were ready. The Mac is idle, so the watch also runs
  // the install on the way, at 120 s; the version still counts as ready afterwards.
  time_.advance(601s);
  updates_.status();
  EXPECT_EQ(state_->background_checks, 2) << "an update is ready";
}

// Each callback brings a different version, so the version in the reply tells which of the three
// sources won. They arrive from the lowest rank to the highest, and the earlier ones stay set.
TEST_F(UpdatesTest, StatusNamesTheReadyVersionElseTheAvailableElseTheWaitingOne) {
  updates_.start();
  EXPECT_EQ(updates_.status().dump(), R"({"current":"1.0.0","ready":false,"downloading":false})");

  framework().will_show_update(/*shows_itself=*/false, "1.1.0");
  EXPECT_EQ(updates_.status().dump(),
            R"({"current":"1.0.0","version":"1.1.0","ready":false,"downloading":false})");
  framework().found_update("1.2.0");
  EXPECT_EQ(updates_.status()["version"], "1.2.0");
  downloaded("1.3.0");
  EXPECT_EQ(updates_.status().dump(),
            R"({"current":"1.0.0","version":"1.3.0","ready":true,"downloading":false})");
}

TEST_F(UpdatesTest, MirrorsTheFrameworksFindingsAndNotifiesOnlyOfChanges) {
  updates_.start();
  int waitingChanges = 0, availableChanges = 0;
  QObject::connect(&updates_, &Updates::waitingChanged, [&] { ++waitingChanges; });
  QObject::connect(&updates_, &Updates::availableChanged, [&] { ++availableChanges; });

  EXPECT_TRUE(framework().supports_gentle_reminders());
  // Without immediate focus the model declines the framework's own window and announces the update
  // itself; with it, the framework shows the update.
  EXPECT_FALSE(framework().should_show_scheduled_update(/*immediate_focus=*/false));
  EXPECT_TRUE(framework().should_show_scheduled_update(/*immediate_focus=*/true));

  framework().will_show_update(/*shows_itself=*/false, "1.1.0");
  framework().will_show_update(/*shows_itself=*/false, "1.1.0");
  EXPECT_EQ(updates_.waiting(), "1.1.0");
  framework().user_attended();
  EXPECT_EQ(updates_.waiting(), std::nullopt);
  framework().will_show_update(/*shows_itself=*/false, "1.1.0");
  framework().session_will_finish();
  EXPECT_EQ(updates_.waiting(), std::nullopt);
  framework().will_show_update(/*shows_itself=*/true, "1.1.0");
  EXPECT_EQ(updates_.waiting(), std::nullopt);
  // Set, cleared by attention, set again, cleared by the end of the session: four changes. The
  // repeated version and the update that the framework shows itself change nothing, so they emit
  // nothing.
  EXPECT_EQ(waitingChanges, 4);

  framework().found_update("1.1.0");
  framework().found_update("1.1.0");
  EXPECT_EQ(updates_.available(), "1.1.0");
  framework().found_no_update();
  EXPECT_EQ(updates_.available(), std::nullopt);
  EXPECT_EQ(availableChanges, 2);

  // An error after the download leaves what was found.
  framework().found_update("1.1.0");
  downloaded("1.1.0");
  framework().aborted("the network went away");
  EXPECT_EQ(updates_.available(), "1.1.0");
}

TEST_F(UpdatesTest, ReadsAndWritesTheUpdatersSettingsOnceStarted) {
  // Before `start()` there is no updater to hold the setting, so the write is dropped and both
  // settings read false.
  updates_.setAutomatic(true);
  EXPECT_FALSE(updates_.automatic());
  EXPECT_FALSE(updates_.installsAutomatically());

  updates_.start();
  int changes = 0;
  QObject::connect(&updates_, &Updates::installsAutomaticallyChanged, [&] { ++changes; });
  updates_.setAutomatic(false);
  updates_.setInstallsAutomatically(false);
  updates_.setInstallsAutomatically(false);
  EXPECT_FALSE(state_->automatically_checks);
  EXPECT_FALSE(updates_.installsAutomatically());
  // Two writes of false make one change: the fake's setting begins on, so only the first write
  // alters it.
  EXPECT_EQ(changes, 1);

  updates_.checkNow();
  EXPECT_EQ(state_->user_checks, 1);
}

TEST_F(UpdatesTest, RefusesAPhonesRequestWhenTheUpdaterWillNotDownloadByItself) {
  EXPECT_EQ(updates_.requestInstall().status, 409) << "no updater yet";
  updates_.start();
  state_->automatically_downloads = false;
  auto reply = updates_.requestInstall();
  EXPECT_EQ(reply.status, 409);
  EXPECT_EQ(reply.body, std::string(R"({"error":")") + kInstallOnTheMac + R"("})");
  // A refused request must not stay pending, or a later download would install without anyone
  // having been told so. This status call also makes the one background check counted below.
  EXPECT_EQ(updates_.status()["downloading"], false);
  EXPECT_EQ(state_->background_checks, 1) << "only the status's own check";
}

TEST_F(UpdatesTest, DownloadsForAPhoneAndInstallsTheMomentItIsReadyEvenWhileInUse) {
  updates_.start();
  auto reply = updates_.requestInstall();
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, R"({"ok":true,"downloading":true})");
  EXPECT_EQ(state_->background_checks, 1);
  EXPECT_EQ(updates_.status()["downloading"], true);

  // In use from before the download on, so the idle watch could not install; only the pending
  // request can.
  busy_ = true;
  downloaded("1.1.0");
  // The clock hasn't moved: the handler runs within the framework's callback, with no one-second
  // pause, since no answer to the phone is under way.
  EXPECT_EQ(installs_, 1);
  EXPECT_EQ(updates_.status()["downloading"], false);
  EXPECT_EQ(countOf(home_.logText(), "updates: 1.1.0 downloaded; installing, as a phone asked"), 1);
  time_.advance(10min);
  EXPECT_EQ(installs_, 1);
}

// A request that outlived its failed check would make some later download install at once. Both
// ways a check can end without an update clear it, and each dropped request logs one line.
TEST_F(UpdatesTest, DropsAPhonesRequestWhenTheCheckFindsNothingOrFails) {
  updates_.start();
  (void)updates_.requestInstall();
  framework().found_no_update();
  EXPECT_EQ(updates_.status()["downloading"], false);

  (void)updates_.requestInstall();
  framework().aborted("no network");
  EXPECT_EQ(updates_.status()["downloading"], false);
  EXPECT_EQ(countOf(home_.logText(), kNothingToInstall), 2);

  framework().found_no_update();
  EXPECT_EQ(countOf(home_.logText(), kNothingToInstall), 2) << "no request pending";
}

TEST_F(UpdatesTest, InstallsAReadyUpdateASecondAfterAnsweringThePhone) {
  updates_.start();
  // Busy to the end of the test, which rules out the idle watch as the cause of the install.
  busy_ = true;
  downloaded("1.1.0");
  auto reply = updates_.requestInstall();
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, R"({"ok":true})");
  EXPECT_EQ(installs_, 0);
  // Stops one millisecond short of the pause, so the next step pins the install to exactly one
  // second after the answer.
  time_.advance(999ms);
  EXPECT_EQ(installs_, 0);
  time_.advance(1ms);
  EXPECT_EQ(installs_, 1);
  EXPECT_EQ(countOf(home_.logText(), "updates: installing 1.1.0, as a phone asked"), 1);
  time_.advance(10min);
  EXPECT_EQ(installs_, 1) << "the handler runs once";
}

// Whether the Mac is busy at each one-minute check after the update became ready, and the check
// at which it is installed.
struct IdleCase {
  std::vector<bool> busyAtChecks;
  // Counts from 1. In each case below it equals the number of checks, as the last one completes
  // the first idle pair.
  int installedAtCheck;
};

class UpdatesIdleTest : public UpdatesTest, public ::testing::WithParamInterface<IdleCase> {};

TEST_P(UpdatesIdleTest, InstallsAtTheSecondIdleCheckInARow) {
  updates_.start();
  downloaded("1.1.0");
  const auto& c = GetParam();
  for (int check = 1; check <= int(c.busyAtChecks.size()); ++check) {
    // Set a minute ahead, but it matters only when the check reads it.
    busy_ = c.busyAtChecks[check - 1];
    // Splitting the minute into 59 s and 1 s shows that the install falls on the check itself and
    // not earlier.
    time_.advance(59s);
    EXPECT_EQ(installs_, 0) << "before check " << check;
    time_.advance(1s);
    EXPECT_EQ(installs_, check >= c.installedAtCheck ? 1 : 0) << "at check " << check;
  }
  EXPECT_EQ(time_.sleeping(), 0u) << "the watch ended";
}

// A busy check starts the count again. With idle, busy, idle, idle, the first idle check is lost
// to the second check, and the pair is complete at the fourth. In the last case single idle checks
// alternate with busy ones until the fifth and sixth.
INSTANTIATE_TEST_SUITE_P(Checks, UpdatesIdleTest,
                         ::testing::Values(IdleCase{{false, false}, 2},
                                           IdleCase{{true, true, false, false}, 4},
                                           IdleCase{{false, true, false, false}, 4},
                                           IdleCase{{false, true, false, true, false, false}, 6}));

TEST_F(UpdatesTest, AWatchEndsWithoutRunningAnythingOnceTheInstallWasTaken) {
  updates_.start();
  downloaded("1.1.0");
  time_.advance(30s);
  // Takes the handler while the watch still sleeps until 60 s. When it wakes it finds nothing to
  // run and must not sleep again.
  updates_.installNow();
  EXPECT_EQ(installs_, 1);
  time_.advance(10min);
  EXPECT_EQ(installs_, 1);
  EXPECT_EQ(time_.sleeping(), 0u);
  updates_.installNow();
  EXPECT_EQ(installs_, 1);
}

TEST_F(UpdatesTest, ALaterDownloadReplacesTheHandlerAndWatchesBesideTheFirst) {
  updates_.start();
  downloaded("1.1.0");
  time_.advance(30s);
  // A counter of its own tells the two handlers apart.
  int laterInstalls = 0;
  EXPECT_TRUE(framework().will_install_on_quit("1.2.0", [&] { ++laterInstalls; }));
  EXPECT_EQ(updates_.ready(), "1.2.0");
  // The first watch finds the Mac idle at 60 s and 120 s, and runs the handler held then.
  time_.advance(90s);
  EXPECT_EQ(installs_, 0);
  EXPECT_EQ(laterInstalls, 1);
  time_.advance(10min);
  EXPECT_EQ(laterInstalls, 1);
  EXPECT_EQ(time_.sleeping(), 0u);
}

// The routes run their work on the GUI thread while the local API's thread waits for it.
TEST_F(UpdatesTest, ServesTheStatusAndTheRequestOverTheLocalAPI) {
  int argc = 1;
  char name[] = "test";
  char* argv[] = {name};
  // Gives this thread the Qt event loop that the handlers' work is posted to. `argc` and `argv`
  // are declared before it because Qt keeps using them while the application object lives.
  QCoreApplication app(argc, argv);
  LocalAPI::Options apiOptions;
  apiOptions.port = loopback::kLocalApiPort;
  apiOptions.accessCode = [] { return std::string(testing::kFilesCode); };
  LocalAPI api(apiOptions);
  Updates::registerRoutes(api, updates_);
  api.start();
  ASSERT_TRUE(testing::wait_for_port(loopback::kLocalApiPort));
  updates_.start();
  state_->automatically_downloads = false;

  auto send = [&](const std::string& method) {
    // The request runs on another thread because its handler waits for this one: blocking here on
    // the reply would leave both waiting forever. The captured references hold, as `send` returns
    // only once the reply is ready.
    auto reply = std::async(std::launch::async, [&] {
      return testing::parseReply(
          testing::roundTrip(loopback::kLocalApiPort,
                             method +
                                 " /api/update HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Access-Code: " +
                                 testing::kFilesCode + "\r\n\r\n")
              .bytes);
    });
    while (reply.wait_for(5ms) != std::future_status::ready) QCoreApplication::processEvents();
    return reply.get();
  };
  auto status = send("GET");
  EXPECT_EQ(status.status, 200);
  EXPECT_EQ(status.body, R"({"current":"1.0.0","ready":false,"downloading":false})");
  // The GET went all the way to the model, whose status call started the check on this thread.
  EXPECT_EQ(state_->background_checks, 1);
  auto refused = send("POST");
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(refused.json()["error"], kInstallOnTheMac);
}

}  // namespace
}  // namespace tavlo
