/*
 * Drives BackupStatus against a fake tmutil that is chosen and steered through environment
 * variables, and compares the JSON text it builds. The fake's log of runs shows which commands
 * were asked for and, in the cache test, whether an answer was rebuilt or handed out again. That
 * test goes through a real LocalAPI and a clock moved by hand. The date parser is tested apart
 * from the tool, in a fixed time zone, because it reads local time.
 */
#include "Mac/Backup/BackupRoutes.h"

#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <future>
#include <string>

#include <gtest/gtest.h>

#include "Mac/API/LocalAPI.h"
#include "Mac/Core/testing/EventLoop.h"
#include "Mac/Files/testing/FileRoutesTesting.h"
#include "common/clock.h"
#include "platform/defaults/defaults.h"
#include "tests/support/temp_home.h"
#include "tests/support/wait.h"

namespace tavlo {
namespace {

using namespace std::chrono_literals;

constexpr const char* kFixtures = TAVLO_SOURCE_DIR "/tests/fixtures/timemachine";

// Two hours east of UTC, without summer time, so local backup names have one meaning.
class InZone {
 public:
  // POSIX zone strings count hours west of UTC as positive, so -2 lies two hours east. The C
  // library picks up the changed variable at tzset.
  InZone() {
    ::setenv("TZ", "TAV-2", 1);
    ::tzset();
  }
  ~InZone() {
    ::unsetenv("TZ");
    ::tzset();
  }
};

// The fake `tmutil` answering from one of the fixture Macs, a clean home for the preferences and
// a clock that moves only when told to.
class TimeMachineTest : public ::testing::Test {
 protected:
  // The members are already built when this body runs, so runsFile_ has its path and the
  // preferences already belong to the temporary home.
  TimeMachineTest() {
    ::setenv("TAVLO_TOOLS_DIR", kFixtures, 1);
    ::setenv("TMUTIL_RUNS", runsFile_.c_str(), 1);
    use("unconfigured");
    Clock::set_for_testing(&clock_);
  }
  ~TimeMachineTest() override {
    // Done before the members are destroyed, so the global clock never points at a clock_ that is
    // gone.
    Clock::set_for_testing(nullptr);
    // TMUTIL_HANG is set by just one test, but is cleared here for each so it cannot reach the
    // next.
    for (const char* name : {"TAVLO_TOOLS_DIR", "TMUTIL_RUNS", "TMUTIL_FIXTURE", "TMUTIL_HANG"}) {
      ::unsetenv(name);
    }
  }

  static void use(const std::string& fixture) {
    ::setenv("TMUTIL_FIXTURE", (std::string(kFixtures) + "/" + fixture).c_str(), 1);
  }
  // A failed ASSERT leaves this helper only; the calling test goes on.
  static void setAutoBackup(const platform::Plist& value) {
    ASSERT_TRUE(platform::Defaults("com.apple.TimeMachine").set("AutoBackup", value));
  }
  // The runs of `tmutil` so far, one line of arguments each.
  std::string runs() const { return testing::readText(runsFile_); }

  InZone zone_;
  testing::TempHome home_;
  // Built from home_, which therefore has to be declared above it.
  std::string runsFile_ = home_.path() + "/tmutil-runs";
  ManualClock clock_;
};

TEST_F(TimeMachineTest, ReportsUnconfiguredConfiguredAndRunningMacs) {
  struct Case {
    const char* fixture;
    std::optional<platform::Plist> autoBackup;
    const char* status;
    const char* runs;
  };
  // The run lists matter as much as the JSON: without a destination, build stops after
  // destinationinfo and asks for neither the latest backup nor the progress.
  const Case cases[] = {
      // Nothing set up: one run, no preference.
      {"unconfigured", std::nullopt, R"({"configured":false,"automatic":false})",
       "destinationinfo -X\n"},
      // tmutil failing outright counts as not set up.
      {"missing", platform::Plist::boolean(true), R"({"configured":false,"automatic":true})",
       "destinationinfo -X\n"},
      // The first of two destinations; the backup's name carries more after its date; an idle
      // Mac reports no progress.
      {"configured", platform::Plist::integer(1),
       R"({"configured":true,"name":"Archive","kind":"Local","automatic":true,)"
       R"("latest":1773472530,"running":false})",
       "destinationinfo -X\nlatestbackup\nstatus -X\n"},
      {"running", platform::Plist::boolean(false),
       R"({"configured":true,"name":"Backup disk","kind":"Network","automatic":false,)"
       R"("latest":1773439199,"running":true,"percent":0.4203})",
       "destinationinfo -X\nlatestbackup\nstatus -X\n"},
  };
  for (const auto& c : cases) {
    use(c.fixture);
    (void)platform::Defaults("com.apple.TimeMachine").remove("AutoBackup");
    if (c.autoBackup) setAutoBackup(*c.autoBackup);
    // Emptied so that runs() holds this case's commands alone.
    testing::writeText(runsFile_, "");
    // A new object has an empty cache, so status(false) has to build.
    BackupStatus status;
    EXPECT_EQ(status.status(false).dump(), c.status) << c.fixture;
    EXPECT_EQ(runs(), c.runs) << c.fixture;
  }
}

// A tmutil that never answers is ended at the limit and counts as one that gave nothing; what the
// other runs told still stands.
TEST_F(TimeMachineTest, EndsAHungToolAtTheLimit) {
  struct Case {
    const char* hangs;
    const char* status;
  };
  // A hung destinationinfo ends the matter as not configured; a hung latestbackup or status costs
  // only its own members.
  const Case cases[] = {
      {"destinationinfo", R"({"configured":false,"automatic":false})"},
      {"latestbackup",
       R"({"configured":true,"name":"Backup disk","kind":"Network","automatic":false,)"
       R"("running":true,"percent":0.4203})"},
      {"status", R"({"configured":true,"name":"Backup disk","kind":"Network","automatic":false,)"
                 R"("latest":1773439199})"},
  };
  use("running");
  for (const auto& c : cases) {
    ::setenv("TMUTIL_HANG", c.hangs, 1);
    // Two seconds in place of the default ten keep the test short, and a new object per case keeps
    // the previous answer from being returned.
    BackupStatus status(std::chrono::seconds(2));
    EXPECT_EQ(status.status(false).dump(), c.status) << c.hangs;
  }
}

TEST_F(TimeMachineTest, AnswersFromTheCacheForFiveMinutesUnlessAskedFresh) {
  testing::ensureApplication();
  use("configured");
  // Declared before the API, whose route holds a reference to it, so it is destroyed after it.
  BackupStatus status;
  LocalAPI::Options options;
  options.port = loopback::kLocalApiPort;
  options.accessCode = [] { return std::string(testing::kFilesCode); };
  LocalAPI api(options);
  BackupRoutes::registerRoutes(api, status);
  api.start();
  ASSERT_TRUE(testing::wait_for_port(loopback::kLocalApiPort));
  // The request is made on another thread while this one keeps handling Qt events until the reply
  // is in.
  auto get = [] {
    auto reply = std::async(std::launch::async, [] {
      return testing::parseReply(
          testing::roundTrip(loopback::kLocalApiPort,
                             std::string("GET /api/backup HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                         "X-Access-Code: ") +
                                 testing::kFilesCode + "\r\n\r\n")
              .bytes);
    });
    while (reply.wait_for(5ms) != std::future_status::ready) QCoreApplication::processEvents();
    auto got = reply.get();
    EXPECT_EQ(got.status, 200);
    return got.body;
  };
  auto countRuns = [&] {
    auto text = runs();
    return std::count(text.begin(), text.end(), '\n');
  };

  auto first = get();
  EXPECT_NE(first.find(R"("running":false)"), std::string::npos) << first;
  // One run each of destinationinfo, latestbackup and status.
  EXPECT_EQ(countRuns(), 3);

  // A backup starts, but within five minutes the phone still gets the first answer.
  use("running");
  clock_.advance(10s);
  EXPECT_EQ(get(), first);
  // Brings the age to 299 s, the last whole second at which the cached answer still counts.
  clock_.advance(299s - 10s);
  EXPECT_EQ(get(), first);
  EXPECT_EQ(countRuns(), 3);

  // Now the age is exactly 300 s. The cache test is a strict "less than", so this request
  // rebuilds.
  clock_.advance(1s);
  auto second = get();
  EXPECT_NE(second.find(R"("running":true,"percent":0.4203)"), std::string::npos) << second;
  EXPECT_EQ(countRuns(), 6);

  use("unconfigured");
  // Asking fresh passes over a cache that is still young. With no destination it costs a single
  // run, 6 + 1 = 7.
  EXPECT_EQ(status.status(true).dump(), R"({"configured":false,"automatic":false})");
  EXPECT_EQ(countRuns(), 7);
  // The fresh answer also replaced the cached one, so the route returns it without another run.
  EXPECT_EQ(get(), R"({"configured":false,"automatic":false})");
  EXPECT_EQ(countRuns(), 7);
}

TEST(LatestBackupTime, ReadsTheDateThatBeginsThePathsLastComponentInLocalTime) {
  InZone zone;
  struct Case {
    const char* output;
    std::optional<int64_t> time;
  };
  // 09:15:30 two hours east is 07:15:30 UTC, which is 1773472530. The rejected names are one too
  // short ("2026-03-14-0915" and its newline make 16 characters, not 17), a day that mktime moves
  // into March, a wrong separator, a letter among the digits, a date that does not begin the
  // component, and paths without any component.
  const Case cases[] = {
      {"/Volumes/Archive/Backups.backupdb/Studio/2026-03-14-091530\n", 1773472530},
      {"/Volumes/.timemachine/X/2026-03-14-091530.backup/2026-03-14-091530.backup\n", 1773472530},
      {"2026-03-14-091530///", 1773472530},
      {"/Volumes/Archive/2026-03-14-0915\n", std::nullopt},
      {"/Volumes/Archive/2026-02-30-091530", std::nullopt},
      {"/Volumes/Archive/2026_03_14-091530", std::nullopt},
      {"/Volumes/Archive/2026-03-14-09153x", std::nullopt},
      {"/Volumes/Archive/backup-2026-03-14-091530", std::nullopt},
      {"", std::nullopt},
      {"///", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(BackupStatus::latestBackupTime(c.output), c.time) << c.output;
  }
}

}  // namespace
}  // namespace tavlo
