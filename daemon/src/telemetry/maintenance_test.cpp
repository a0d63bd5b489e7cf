/*
 * Tests the maintenance report in two layers. The parsing functions get fixed texts and are
 * compared as dumped JSON, which also pins the order of the keys. The whole report then runs
 * against shell scripts standing in for tmutil and brew, with a manual clock that moves the cache
 * across its time limit. Each script logs its calls, and these logs show whether a result was
 * computed or reused.
 */
#include "daemon/src/telemetry/maintenance.h"

#include <stdlib.h>

#include <algorithm>
#include <filesystem>

#include <gtest/gtest.h>

#include "common/clock.h"
#include "daemon/src/core/testing/run_to_end.h"
#include "tests/support/temp_home.h"

namespace tavlod::telemetry {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using tavlo::testing::readText;
using tavlo::testing::writeText;

// Values appear here both bare and in quotes, and each ends in a semicolon, so the reader has to
// strip both kinds of mark.
constexpr const char* kStatus =
    "Backup session status:\n"
    "{\n"
    "    BackupPhase = Copying;\n"
    "    ClientID = \"com.apple.backupd\";\n"
    "    Percent = \"0.4203\";\n"
    "    Running = 1;\n"
    "}\n";

TEST(TimeMachine, ReadsDestinationsAndTheBackupsProgress) {
  struct Case {
    const char* destinations;
    const char* status;
    const char* summary;
  };
  // The less obvious cases: the "No destinations" message wins over a name that follows it. A
  // first Percent of -1 gives null although a usable 0.5 comes later. An empty phase stays an
  // empty string, and a whole 1 is printed as 1.0 because it is stored as a double.
  for (const auto& c : std::vector<Case>{
           {"", "",
            R"({"configured":false,"destination":null,"running":false,"percent":null,)"
            R"("phase":null})"},
           {"No destinations configured\nName : Old\n", "",
            R"({"configured":false,"destination":"Old","running":false,"percent":null,)"
            R"("phase":null})"},
           {"====\nName          : Backup Disk\nKind          : Local\n", kStatus,
            R"({"configured":true,"destination":"Backup Disk","running":true,"percent":0.4203,)"
            R"("phase":"Copying"})"},
           {"Kind : Network\n", "    Percent = -1;\n    Percent = \"0.5\";\n    Running = 0;\n",
            R"({"configured":false,"destination":null,"running":false,"percent":null,)"
            R"("phase":null})"},
           {"  Name:\n", "Percent = \"half\";\nBackupPhase = \"\";\n",
            R"({"configured":true,"destination":"","running":false,"percent":null,"phase":""})"},
           {"", "Percent = 1;\nPercent = 0.25;\n",
            R"({"configured":false,"destination":null,"running":false,"percent":1.0,)"
            R"("phase":null})"},
       }) {
    EXPECT_EQ(time_machine_summary(c.destinations, c.status).dump(), c.summary)
        << c.destinations << " / " << c.status;
  }
}

TEST(Homebrew, MakesPackageRecordsOfBrewsEntries) {
  // Git has an empty version list and firefox a plain string in place of one, so both show null as
  // installed. The entry that is not an object is kept as a record of nulls, not skipped.
  auto summary = homebrew_summary(R"({"formulae": [
      {"name": "node", "installed_versions": ["20.1.0", "20.2.0"], "current_version": "21.0.0",
       "pinned": true},
      {"name": "git", "installed_versions": [], "current_version": "2.43.0", "pinned": "yes"},
      "not an object"],
    "casks": [{"name": "firefox", "installed_versions": "120.0", "current_version": "121.0"}]})",
                                  1234);
  EXPECT_EQ(summary.dump(),
            R"({"installed":true,"formulae":[)"
            R"({"name":"node","installed":"20.2.0","current":"21.0.0","pinned":true},)"
            R"({"name":"git","installed":null,"current":"2.43.0","pinned":false},)"
            R"({"name":null,"installed":null,"current":null,"pinned":false}],"casks":[)"
            R"({"name":"firefox","installed":null,"current":"121.0","pinned":false}],)"
            R"("checked":1234})");
  EXPECT_EQ(homebrew_summary("Error: not JSON", 5).dump(),
            R"({"installed":true,"formulae":[],"casks":[],"checked":5})");
}

// `tmutil` and `brew` as fake programs that count their runs.
class MaintenanceTools : public ::testing::Test {
 protected:
  // The scripts are found through the environment variable, and tmutil is present in every test.
  // Brew is left out so that a test can begin without it.
  void SetUp() override {
    ::setenv("TAVLO_TOOLS_DIR", tools().c_str(), 1);
    tavlo::Clock::set_for_testing(&clock_);
    tool("tmutil",
         "if [ \"$1\" = destinationinfo ]; then echo 'Name : Backup Disk'; else cat <<'EOF'\n" +
             std::string(kStatus) + "EOF\nfi\n");
  }
  // The global clock must stop pointing at clock_ before the fixture is destroyed.
  void TearDown() override {
    tavlo::Clock::set_for_testing(nullptr);
    ::unsetenv("TAVLO_TOOLS_DIR");
  }

  std::string tools() const { return dir_.path() + "/tools"; }
  void tool(const std::string& name, const std::string& body) {
    // The log line holds the arguments followed by the value of HOMEBREW_NO_AUTO_UPDATE, so a test
    // can check the environment brew was given as well as the call.
    writeText(tools() + "/" + name, "#!/bin/sh\necho \"$@ $HOMEBREW_NO_AUTO_UPDATE\" >> '" +
                                        runs_file(name) + "'\n" + body);
    std::filesystem::permissions(tools() + "/" + name, std::filesystem::perms::owner_all);
  }
  std::string runs_file(const std::string& name) const {
    return dir_.path() + "/" + name + ".runs";
  }
  std::size_t runs(const std::string& name) const {
    std::string text = readText(runs_file(name));
    return std::size_t(std::count(text.begin(), text.end(), '\n'));
  }
  // Drives the coroutine to its end before returning, so the tests can be written as plain
  // sequential calls. The cache is shared by all reports of one test.
  Json report(bool force = false) {
    return maintenance_document(testing::run_to_end(maintenance_report(cache_, force)));
  }

  tavlo::testing::TempDir dir_;
  tavlo::ManualClock clock_;
  std::shared_ptr<BrewOutdatedCache> cache_ = std::make_shared<BrewOutdatedCache>();
};

TEST_F(MaintenanceTools, BrewRunsOnceInHalfAnHourUnlessForced) {
  tool("brew", R"(echo '{"formulae": [{"name": "node"}], "casks": []}')");
  auto first = report();
  EXPECT_EQ(first["timeMachine"].dump(),
            R"({"configured":true,"destination":"Backup Disk","running":true,"percent":0.4203,)"
            R"("phase":"Copying"})");
  EXPECT_EQ(first["homebrew"]["formulae"][0]["name"], "node");
  EXPECT_EQ(first["homebrew"]["checked"], tavlo::unix_now());
  // The final 1 is the environment variable, which this test does not set itself: it comes from
  // the code that runs the command.
  EXPECT_EQ(readText(runs_file("brew")), "outdated --json=v2 1\n");

  clock_.advance(10min);
  EXPECT_EQ(report()["homebrew"], first["homebrew"]);
  // The total is now 1799 seconds, the last whole second at which the summary is still reused.
  clock_.advance(1799s - 10min);
  report();
  EXPECT_EQ(runs("brew"), 1u);
  // Three reports so far, with two tmutil commands in each.
  EXPECT_EQ(runs("tmutil"), 6u);  // Time Machine is asked every time

  clock_.advance(1s);
  // The wall-clock time follows the manual clock too, so a new run shows as a different "checked"
  // value.
  EXPECT_NE(report()["homebrew"]["checked"], first["homebrew"]["checked"]);
  EXPECT_EQ(runs("brew"), 2u);
  // The summary was stored a moment ago and is fresh, so this third run is due to the force flag
  // alone.
  report(true);
  EXPECT_EQ(runs("brew"), 3u);
}

TEST_F(MaintenanceTools, AFailedBrewIsNotKeptAndTriedAgain) {
  auto first = report();  // no brew at all
  EXPECT_EQ(first["homebrew"].dump(), R"({"installed":false})");
  // An empty object is still output from a brew that ran, so it counts as a success and is stored.
  tool("brew", "echo '{}'\n");
  EXPECT_EQ(report()["homebrew"].dump(),
            R"({"installed":true,"formulae":[],"casks":[],"checked":1800000000})");
  clock_.advance(1s);
  // The clock has moved on by a second but the stamp has not, so this is the stored summary.
  EXPECT_EQ(report()["homebrew"]["checked"], 1800000000);  // kept for half an hour
  EXPECT_EQ(runs("brew"), 1u);
}

}  // namespace
}  // namespace tavlod::telemetry
