/*
 * Checks the process table from the parsing of `ps` text up to the grouped views and the loop that
 * keeps the table fresh. The view tests fill a table by hand under a clock that stands still, so
 * the expected sums and orders are exact, while the kernel thread and loop tests sample the real
 * machine. The loop is driven through its sleep function: one test advances a manual clock on each
 * sleep, another uses the real wait on a second thread. A test that installs its own clock must
 * take it out again, because the clock is shared by the whole program.
 */
#include "daemon/src/telemetry/processes.h"

#include <unistd.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/clock.h"
#include "daemon/src/telemetry/process_detail.h"
#include "daemon/src/telemetry/process_rows.h"
#include "platform/processes/processes.h"
#include "tests/support/wait.h"

namespace tavlod::telemetry {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

// Stands for the daemon's user, fixed so that "mine" does not depend on who runs the tests.
constexpr uint32_t kMe = 501;

// Covers leading blanks, a plus sign, extra fields, a carriage return, too few fields, fields that
// are not numbers, an empty line and a last line without a newline. Pids 123, 7 and 11 remain.
TEST(PsOutput, ReadsThreeNumbersALineAndSkipsTheRest) {
  auto entries = parse_ps_output(
      "  123   0.0   456\n"
      "+7 12.5 2 trailing fields\r\n"
      "8 1.0\n"
      "nine 1.0 1\n"
      "10 x 1\n"
      "\n"
      "11 1.0 1\n"
      "11 50 4");
  // The size is checked before the lookups, since `entries[...]` would itself add a missing pid.
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[123].cpu, 0.0);
  // 456 KiB times 1024 is 466944 bytes; below, 12.5 percent becomes 0.125 of a core.
  EXPECT_EQ(entries[123].mem, 466944.0);
  EXPECT_EQ(entries[7].cpu, 0.125);
  EXPECT_EQ(entries[7].mem, 2048.0);
  // A later line for the same process wins.
  EXPECT_EQ(entries[11].cpu, 0.5);
  EXPECT_EQ(entries[11].mem, 4096.0);
}

// An executable's path and what the row and its kind must be for it.
struct RowCase {
  const char* path;
  const char* name;
  std::optional<std::string> bundle;
  std::optional<std::string> owner;
  bool app;
  const char* kind;
};

class ProcessRows : public ::testing::TestWithParam<RowCase> {};

TEST_P(ProcessRows, NameBundleAndKindFollowThePath) {
  const auto& c = GetParam();
  std::map<uint32_t, std::string> names;
  ProcessInfo info;
  info.path = c.path;
  auto row = process_row(info, names, kMe);
  EXPECT_EQ(row.name, c.name);
  EXPECT_EQ(row.bundle, c.bundle);
  EXPECT_EQ(row.owner, c.owner);
  EXPECT_EQ(row.app, c.app);
  // The kind is worked out from the row's own path and bundle, so a wrong bundle would show up
  // here as well.
  EXPECT_EQ(process_kind(row.path, row.bundle), c.kind);
}

// The bundle that the first four cases share, including the one with a second app nested inside
// it.
const std::string kExample = "/Applications/Example.app";

// For a nested app the bundle is the outer one but the name is the inner one. `tools/agent` takes
// the app's name yet is a helper, because it lies below Contents/MacOS rather than directly in it.
// An XPC service has no ".app/Contents/MacOS/" in its path, so it goes by its file name and is no
// app. Without a bundle, last pieces that look like versions are passed over along with "versions"
// and "bin", which gives "tool"; "/2.0" leaves an empty name, while "1.2/3.4" keeps "3.4".
INSTANTIATE_TEST_SUITE_P(
    All, ProcessRows,
    ::testing::Values(
        RowCase{"/Applications/Example.app/Contents/MacOS/Example", "Example", kExample, "Example",
                true, "app"},
        RowCase{"/Applications/Example.app/Contents/Frameworks/Example Helper.app/Contents/MacOS/"
                "Example Helper",
                "Example Helper", kExample, "Example", true, "helper"},
        RowCase{"/Applications/Example.app/Contents/MacOS/tools/agent", "Example", kExample,
                "Example", true, "helper"},
        RowCase{"/Applications/Example.app/Contents/XPCServices/Fetch.xpc/Contents/MacOS/Fetch",
                "Fetch", kExample, "Example", false, "helper"},
        RowCase{"/System/Library/CoreServices/Finder.app/Contents/MacOS/Finder", "Finder",
                "/System/Library/CoreServices/Finder.app", "Finder", true, "system"},
        RowCase{"/System/Applications/Calendar.app/Contents/MacOS/Calendar", "Calendar",
                "/System/Applications/Calendar.app", "Calendar", true, "app"},
        RowCase{"/Apps/.app/Contents/MacOS/x", "", "/Apps/.app", ".app", true, "app"},
        RowCase{"/usr/sbin/cfprefsd", "cfprefsd", std::nullopt, std::nullopt, false, "system"},
        RowCase{"/usr/local/bin/redis-server", "redis-server", std::nullopt, std::nullopt, false,
                "homebrew"},
        RowCase{"/opt/homebrew/Cellar/node/20.1.0/bin/node", "node", std::nullopt, std::nullopt,
                false, "homebrew"},
        RowCase{"/Users/me/.local/share/tool/versions/2.0.14", "tool", std::nullopt, std::nullopt,
                false, "other"},
        RowCase{"/opt/tool/1.2/bin/3.4.5", "tool", std::nullopt, std::nullopt, false, "other"},
        RowCase{"/2.0", "", std::nullopt, std::nullopt, false, "other"},
        RowCase{"1.2/3.4", "3.4", std::nullopt, std::nullopt, false, "other"},
        RowCase{"launchd", "launchd", std::nullopt, std::nullopt, false, "other"},
        RowCase{"/sbin/", "", std::nullopt, std::nullopt, false, "system"}));

// A process whose executable cannot be read (a kernel thread) is named by its whole command
// name, "/" and all: only an executable's path is cut to its last piece.
TEST(ProcessRow, ACommandNameIsNamedWhole) {
  std::map<uint32_t, std::string> names;
  // The fourth name would read as an app's executable if it were a path; `command_only` must keep
  // it from getting a bundle or an owner.
  for (const char* command : {"kworker/u32:4-kvfree_rcu_reclaim", "kworker/R-rcu_gp", "migration/0",
                              "a.app/Contents/MacOS/b", "launchd"}) {
    ProcessInfo info;
    info.path = command;
    info.command_only = true;
    auto row = process_row(info, names, kMe);
    EXPECT_EQ(row.name, command);
    EXPECT_EQ(row.bundle, std::nullopt) << command;
    EXPECT_EQ(row.owner, std::nullopt) << command;
    EXPECT_EQ(process_kind(row.path, row.bundle), "other") << command;
  }
}

// The machine's own kernel threads, where it shows them, are found by their name. (Per-processor
// threads, which live as long as the machine; workers come and go.)
TEST(ProcessRow, KernelThreadsAreFoundByTheirName) {
  std::string family;
  for (int32_t pid : platform::processes::list_pids()) {
    auto brief = platform::processes::short_info(pid);
    // A process with a readable path is an ordinary program, even if its command name starts like
    // a kernel thread's.
    if (!brief || platform::processes::executable_path(pid)) continue;
    for (const char* kind : {"ksoftirqd/", "migration/", "cpuhp/"}) {
      if (brief->command.starts_with(kind)) family = kind;
    }
    if (!family.empty()) break;
  }
  if (family.empty()) GTEST_SKIP() << "no per-processor kernel thread is visible here";
  // This table has never been refreshed, so `process_list` samples the machine itself before it
  // filters.
  ProcessTable table(kMe);
  // The filter leaves out the slash, for example "ksoftirqd" for the family "ksoftirqd/". If names
  // were cut at the last "/", "ksoftirqd/0" would become "0" and the search would find nothing.
  auto found = Json(process_list(table, family.substr(0, family.size() - 1)));
  ASSERT_FALSE(found["cpu"].empty());
  for (const auto& row : found["cpu"]) {
    EXPECT_TRUE(row["name"].get<std::string>().starts_with(family)) << row.dump();
  }
}

TEST(ProcessRow, RoundsTheProcessorShareAndNamesUsersOnce) {
  std::map<uint32_t, std::string> names;
  ProcessInfo info;
  info.uid = 4000000001;  // no account has it
  info.cpu = 0.12345;
  info.mem = 12345.5;
  auto row = process_row(info, names, kMe);
  // 0.12345 is 123.45 thousandths, which rounds down to 123. Memory is passed on unrounded.
  EXPECT_EQ(row.cpu, 0.123);
  EXPECT_EQ(row.mem, 12345.5);
  // A user id without an account is shown as its number, and that text goes into the cache like a
  // real name.
  EXPECT_EQ(row.user, "4000000001");
  EXPECT_FALSE(row.mine);
  ASSERT_EQ(names.count(4000000001), 1u);

  // Changing the cached text shows that the second call reads the cache instead of looking the
  // user up again.
  names[4000000001] = "cached";
  info.cpu = 0.0625;  // a half goes away from zero
  row = process_row(info, names, 4000000001);
  // 0.0625 is exactly 62.5 thousandths, and binary floating point holds it exactly, so this is a
  // true tie; rounding to even would give 0.062.
  EXPECT_EQ(row.cpu, 0.063);
  EXPECT_EQ(row.user, "cached");
  EXPECT_TRUE(row.mine);

  info.uid = 0;
  EXPECT_EQ(process_row(info, names, kMe).user, "root");
}

TEST(ProcessRow, WritesThreadsOnlyWhenKnown) {
  std::map<uint32_t, std::string> names{{kMe, "me"}};
  ProcessInfo info;
  info.pid = 42;
  info.uid = kMe;
  info.path = "/bin/zsh";
  info.cpu = 0.5;
  info.mem = 1024;
  auto row = process_row(info, names, kMe);
  // Comparing the dumped text also fixes the order of the keys, which `ordered_json` keeps as
  // inserted. A missing bundle or owner is written as null, whereas unknown threads leave their
  // key out.
  EXPECT_EQ(serialize_row(row).dump(),
            R"({"pid":42,"name":"zsh","cpu":0.5,"mem":1024.0,"user":"me","app":false,)"
            R"("mine":true,"bundle":null,"owner":null,"path":"/bin/zsh"})");
  info.threads = 3;
  EXPECT_EQ(serialize_row(process_row(info, names, kMe))["threads"], 3);
}

// The ideographic space and the accented and Greek cases show that trimming and case folding go
// beyond ASCII. A blank inside the filter is kept, so "ex ample" does not find "Example".
TEST(ProcessFilter, MatchesTrimmedTextWithoutLetterCase) {
  struct Case {
    std::optional<std::string> filter;
    const char* text;
    std::optional<std::string> second;
    bool matches;
  };
  for (const auto& c : std::vector<Case>{
           {std::nullopt, "anything", std::nullopt, true},
           {"   ", "anything", std::nullopt, true},
           {"\u3000", "anything", std::nullopt, true},
           {" EXAMPLE ", "Example", std::nullopt, true},
           {"EXAMPLE", "Example Helper", std::nullopt, true},
           {"example", "Helper", "Example", true},
           {"example", "Helper", std::nullopt, false},
           {"ÉCRAN", "écran partagé", std::nullopt, true},
           {"ΣΟΦ", "σοφία", std::nullopt, true},
           {"ex ample", "Example", std::nullopt, false},
       }) {
    EXPECT_EQ(matches_filter(c.filter, c.text, c.second), c.matches)
        << c.filter.value_or("(none)") << " / " << c.text;
  }
}

// A table filled by the test and stamped fresh, so no reader refreshes it from the machine.
class FakeTable : public ::testing::Test {
 protected:
  // The clock is a member of the fixture, so `TearDown` has to uninstall it before the fixture is
  // destroyed.
  void SetUp() override { tavlo::Clock::set_for_testing(&clock_); }
  void TearDown() override { tavlo::Clock::set_for_testing(nullptr); }

  // Adds one process and stamps the table at the clock's present time. No test here advances that
  // clock, so the table's age stays 0, below the 5 seconds at which a reader would replace these
  // entries with the machine's own. The user's name is put in the cache as well, so no account is
  // looked up.
  void add(uint32_t pid, std::string path, double cpu = 0, double mem = 0, uint32_t uid = kMe) {
    ProcessInfo info;
    info.pid = pid;
    info.uid = uid;
    info.path = std::move(path);
    info.cpu = cpu;
    info.mem = mem;
    table_.entries[int32_t(pid)] = info;
    table_.refreshed = clock_.monotonic_now();
    table_.user_names[uid] = "me";
  }

  Json groups(std::optional<std::string> filter = std::nullopt) {
    return Json(app_groups(table_, filter));
  }
  // The group whose id is `id` in the processor order.
  static Json group(const Json& groups, const std::string& id) {
    // Looks through the processor order alone, which is cut to 40 groups, so a group further down
    // is not found and gives null.
    for (const auto& g : groups["cpu"]) {
      if (g["id"] == id) return g;
    }
    return Json();
  }

  tavlo::ManualClock clock_;
  ProcessTable table_{kMe};
};

// Five processes form three groups: two share the outer bundle, two are called "node" though they
// lie in different folders, and one stands alone.
TEST_F(FakeTable, GroupsByBundleOrByName) {
  const std::string app = "/Applications/Example.app";
  add(10, app + "/Contents/Frameworks/Example Helper.app/Contents/MacOS/Example Helper", 0.25, 100);
  add(11, app + "/Contents/MacOS/Example", 0.5, 300);
  add(20, "/usr/local/bin/node", 0.1, 50);
  add(21, "/opt/homebrew/bin/node", 0.2, 60, 0);
  add(30, "/home/me/bin/tool", 0.0, 10);

  auto all = groups();
  EXPECT_EQ(all["count"], 3);
  EXPECT_EQ(all["processes"], 5);

  auto example = group(all, app);
  EXPECT_EQ(example["name"], "Example");
  EXPECT_EQ(example["bundle"], app);
  EXPECT_EQ(example["kind"], "app");
  // Pid 11 is the bundle's own program; pid 10 is a helper, although its path also holds an app's
  // executable folder.
  EXPECT_EQ(example["mainPid"], 11);
  EXPECT_EQ(example["count"], 2);
  // The group's figures are sums over its members: 0.25 + 0.5 for the processor and 100 + 300 for
  // memory.
  EXPECT_EQ(example["cpu"], 0.75);
  EXPECT_EQ(example["mem"], 400.0);
  EXPECT_EQ(example["mine"], true);
  ASSERT_EQ(example["members"].size(), 2u);
  EXPECT_EQ(example["members"][0]["pid"], 11);  // busiest first

  auto node = group(all, "name:node");
  EXPECT_EQ(node["name"], "node");
  EXPECT_EQ(node["bundle"], nullptr);
  EXPECT_EQ(node["kind"], "homebrew");
  EXPECT_EQ(node["count"], 2);
  EXPECT_EQ(node["mainPid"], nullptr);  // no member is an app's main program
  EXPECT_EQ(node["mine"], false);       // one member is another user's

  auto tool = group(all, "name:tool");
  EXPECT_EQ(tool["kind"], "other");
  EXPECT_EQ(tool["mainPid"], 30);  // a lone member is the group's main process, whatever its kind

  // By processor: Example 0.75, node 0.3, tool 0; by memory the same order.
  EXPECT_EQ(all["cpu"][0]["id"], app);
  EXPECT_EQ(all["cpu"][1]["id"], "name:node");
  EXPECT_EQ(all["memory"][2]["id"], "name:tool");

  // The groups match by their own name only.
  auto filtered = groups(" EXAMPLE ");
  EXPECT_EQ(filtered["count"], 1);
  // The filter narrows "count" but not "processes", which still covers the whole table.
  EXPECT_EQ(filtered["processes"], 5);
  EXPECT_EQ(filtered["memory"][0]["id"], app);
  // "Example Helper" is just a member of the group "Example", so its name does not bring the group
  // in.
  EXPECT_EQ(groups("helper")["count"], 0);
}

// The twelve workers, pids 100 to 111, use 0.00 to 0.11 of a core. The other 388 processes use
// none but hold 0 to 387 bytes, so each order has a known leader.
TEST_F(FakeTable, CutsBigGroupsAndLongLists) {
  for (uint32_t i = 0; i < 12; ++i) add(100 + i, "/usr/bin/worker", 0.01 * i, 1);
  for (uint32_t i = 0; i < 388; ++i) add(1000 + i, "/usr/bin/p" + std::to_string(i), 0, i);

  auto all = groups();
  auto worker = group(all, "name:worker");
  // "count" gives the full size of the group, while the members are cut to the eight busiest, pids
  // 111 down to 104.
  EXPECT_EQ(worker["count"], 12);
  ASSERT_EQ(worker["members"].size(), 8u);
  EXPECT_EQ(worker["members"][0]["pid"], 111);
  EXPECT_EQ(worker["members"][7]["pid"], 104);
  EXPECT_EQ(all["cpu"].size(), 40u);
  EXPECT_EQ(all["memory"].size(), 40u);
  EXPECT_EQ(all["memory"][0]["id"], "name:p387");

  auto list = Json(process_list(table_, std::nullopt));
  // Here "count" is taken before the filter, unlike the "count" of the groups, so it stays 400 in
  // the filtered lists below.
  EXPECT_EQ(list["count"], 400);
  EXPECT_EQ(list["cpu"].size(), 30u);
  EXPECT_EQ(list["cpu"][0]["pid"], 111);
  EXPECT_EQ(list["memory"][0]["pid"], 1387);

  auto three = Json(process_list(table_, "p38"));
  EXPECT_EQ(three["count"], 400);
  EXPECT_EQ(three["cpu"].size(), 9u);  // p38 and p380..p387 hold "p38"
  auto exact = Json(process_list(table_, "p12"));
  // The filter looks for a part of the name, so "p12" finds p12 and p120 to p129.
  EXPECT_EQ(exact["cpu"].size(), 11u);
  auto groups_three = groups("p38");
  EXPECT_EQ(groups_three["count"], 9);
  EXPECT_EQ(groups_three["processes"], 400);
}

TEST_F(FakeTable, AnEmptyTableGivesEmptyViews) {
  // Without this stamp the table would count as never refreshed, and the reader would fill it from
  // the machine.
  table_.refreshed = clock_.monotonic_now();
  EXPECT_EQ(Json(process_list(table_, std::nullopt)).dump(), R"({"cpu":[],"memory":[],"count":0})");
  EXPECT_EQ(groups().dump(), R"({"cpu":[],"memory":[],"count":0,"processes":0})");
}

TEST_F(FakeTable, ReadersStampTheDemand) {
  table_.refreshed = clock_.monotonic_now();
  (void)process_list(table_, std::nullopt);
  EXPECT_EQ(table_.asked.load(), tavlo::unix_now());
}

TEST(ProcessThread, SamplesOnlyWhileSomeoneLooks) {
  tavlo::SharedManualClock clock;
  tavlo::Clock::set_for_testing(&clock);
  ProcessTable table;
  // Runs `ticks` turns of the loop, each half a second of the test's clock.
  auto run = [&](int ticks) {
    // The sleep returns at once and moves the clock on by the time it was asked for. It says stop
    // on the call after the last allowed one, so the work that follows the final sleep is still
    // done.
    run_process_loop(table, [&](std::chrono::steady_clock::duration duration) {
      if (ticks-- == 0) return false;
      clock.advance(duration);
      return true;
    });
  };
  auto refreshed = [&] {
    std::lock_guard lock(table.mutex);
    return table.refreshed;
  };

  // Without a recent demand each tick is followed by a rest, so these ten sleeps are five ticks
  // and five rests of an hour.
  run(10);
  EXPECT_FALSE(refreshed());  // nobody asked yet

  note_process_demand(table);
  run(1);
  auto first = refreshed();
  ASSERT_TRUE(first);
  {
    std::lock_guard lock(table.mutex);
    // The refresh is a real one, so the test's own process must be in it.
    EXPECT_TRUE(table.entries.contains(int32_t(::getpid())));
  }
  run(3);  // 1.5 s later: younger than 1.8 s, still the first refresh
  EXPECT_EQ(refreshed(), first);
  // The fourth tick brings the age to 2 s, past the 1.8 s limit.
  run(1);
  EXPECT_GT(*refreshed(), *first);

  // 29 seconds after a stamp the thread still samples; from 30 on it rests.
  note_process_demand(table);
  auto stamp = std::chrono::system_clock::time_point(std::chrono::seconds(table.asked.load()));
  // Puts the wall clock at 28.5 s after the stamp, counted from its whole second, so that the
  // single tick below lands on exactly 29 s, the last age that still counts as recent.
  clock.advance(stamp + 29s - 500ms - clock.wall_now());
  auto before = refreshed();
  run(1);
  EXPECT_GT(*refreshed(), *before);
  auto last = refreshed();
  // The first tick comes 0.5 s after the last refresh, too soon for another; from 30 s on the loop
  // just ticks and rests, so the table stays as it was although hours pass.
  run(8);
  EXPECT_EQ(refreshed(), last);
  tavlo::Clock::set_for_testing(nullptr);
}

// On the real wait, a stamp ends the thread's hour-long rest.
TEST(ProcessThread, AStampEndsItsRest) {
  ProcessTable table;
  std::atomic<bool> resting = false;
  std::thread loop([&] {
    run_process_loop(table, [&](std::chrono::steady_clock::duration duration) {
      // Nothing but the rest asks for more than a minute, so this tells it from the 500 ms tick.
      // The flag is set just before the wait begins.
      if (duration > 1min) resting = true;
      return table.wakeup.wait(duration);
    });
  });
  EXPECT_TRUE(tavlo::testing::eventually([&] { return resting.load(); }));
  // The table has never been stamped, so this stamp counts as the first after a rest and wakes the
  // thread, which refreshes after its next tick.
  note_process_demand(table);
  EXPECT_TRUE(tavlo::testing::eventually([&] {
    std::lock_guard lock(table.mutex);
    return table.refreshed.has_value();
  }));
  // The loop returns only when its sleep says false, so the stop must come before the join.
  table.wakeup.stop();
  loop.join();
}

// 90061 seconds are one day, one hour, one minute and one second. Hours appear from 3600 seconds
// and days from 86400, and a negative time is shown as zero.
TEST(ProcessDetail, FormatsRunTimes) {
  struct Case {
    int64_t seconds;
    const char* text;
  };
  for (const auto& c : std::vector<Case>{{90061, "1-01:01:01"},
                                         {3725, "01:02:05"},
                                         {65, "01:05"},
                                         {0, "00:00"},
                                         {-5, "00:00"},
                                         {86399, "23:59:59"},
                                         {86400, "1-00:00:00"}}) {
    EXPECT_EQ(format_elapsed(c.seconds), c.text) << c.seconds;
  }
}

// The start is the given time minus the run time, so "04:05" lies 245 seconds back. Text of
// another form gives 0, be it a lone number, a day that is no number, four clock parts or nothing
// at all.
TEST(ProcessDetail, ReadsPsRunTimes) {
  constexpr int64_t kNow = 1'000'000;
  struct Case {
    const char* etime;
    int64_t start;
  };
  for (const auto& c : std::vector<Case>{{"2-03:04:05", kNow - 2 * 86400 - 3 * 3600 - 4 * 60 - 5},
                                         {"04:05", kNow - 245},
                                         {"01:02:03", kNow - 3723},
                                         {"12", 0},
                                         {"x-01:02", 0},
                                         {"1:2:3:4", 0},
                                         {"", 0}}) {
    EXPECT_EQ(start_from_etime(c.etime, kNow), c.start) << c.etime;
  }
}

TEST(ProcessDetail, NamesFrameworksAndCommandLines) {
  EXPECT_EQ(framework_name("/System/Library/PrivateFrameworks/Example.framework/Versions/A/"
                           "Resources/agent"),
            "Example");
  // A repeated extension is removed completely. A folder called just ".framework" gives an empty
  // name, which differs from a path with no framework in it.
  EXPECT_EQ(framework_name("/Library/X.framework.framework/x"), "X");
  EXPECT_EQ(framework_name("/a/.framework/x"), "");
  EXPECT_EQ(framework_name("/a/b.framework/x"), "b");
  EXPECT_EQ(framework_name("/usr/bin/ls"), std::nullopt);

  // The arguments are joined with single spaces and an empty one still takes its place, hence the
  // blank at the end. The path steps in when the list is absent or empty.
  EXPECT_EQ(command_line(std::vector<std::string>{"sleep", "30", ""}, "/bin/sleep"), "sleep 30 ");
  EXPECT_EQ(command_line(std::vector<std::string>{"argv0"}, "/bin/x"), "argv0");
  EXPECT_EQ(command_line(std::vector<std::string>{}, "/bin/x"), "/bin/x");
  EXPECT_EQ(command_line(std::nullopt, "/bin/x"), "/bin/x");
  EXPECT_EQ(command_line(std::vector<std::string>{"a\xff"}, "/bin/x"), "a\uFFFD");
}

}  // namespace
}  // namespace tavlod::telemetry
