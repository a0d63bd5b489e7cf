/*
 * Checks how the output of docker, brew, lsof and the process list becomes JSON, and how the
 * developer overview is cached. The parsing functions get literal text, while the coroutines run
 * to their end against FakeTools, whose scripted output, exit codes and delays stand for tools
 * that work, fail, hang or are absent. The cache tests also install a manual clock in the
 * process-wide tavlo::Clock, so that the age of the stored overview is set by the test, and they
 * remove it before they end.
 */
#include <filesystem>
#include <stdexcept>

#include <gtest/gtest.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "common/clock.h"
#include "daemon/src/core/testing/run_to_end.h"
#include "daemon/src/devtools/brew_services.h"
#include "daemon/src/devtools/containers.h"
#include "daemon/src/devtools/dev_servers.h"
#include "daemon/src/devtools/overview.h"
#include "daemon/src/devtools/testing/fake_tools.h"

namespace tavlod::devtools {
namespace {

namespace asio = boost::asio;
using nlohmann::ordered_json;
using tavlod::testing::run_to_end;
using testing::FakeTools;
using namespace std::chrono_literals;

// Objects in ordered_json compare member by member in sequence, so the expected text must list its
// keys in the order the code writes them.
ordered_json parsed(const char* text) {
  return ordered_json::parse(text);
}

TEST(Containers, RowsCopyDockersFieldsAndSkipWhatIsNotJson) {
  // The blank line and "hello" give no row, but 42 is valid JSON and gives a row of nulls. A
  // missing "Ports" is null too, and fields outside the six, such as "Labels" and "Size", are
  // dropped.
  auto rows = container_rows(
      R"j({"ID":"a1","Names":"web","Image":"nginx","State":"running","Status":"Up 2 hours","Ports":"0.0.0.0:80->80/tcp","Labels":"x"})j"
      "\r\n\nhello\n"
      R"j({"ID":"b2","Names":"db","Image":"postgres","State":"exited","Status":"Exited (0)","Size":{"a":1}})j"
      "\n42");
  EXPECT_EQ(rows, parsed(R"j([
    {"id":"a1","name":"web","image":"nginx","state":"running","status":"Up 2 hours","ports":"0.0.0.0:80->80/tcp"},
    {"id":"b2","name":"db","image":"postgres","state":"exited","status":"Exited (0)","ports":null},
    {"id":null,"name":null,"image":null,"state":null,"status":null,"ports":null}])j"));
  EXPECT_EQ(container_rows(""), ordered_json::array());
}

TEST(Containers, MergedLogsFollowTheirTimesWithStdoutFirstAmongEquals) {
  struct Case {
    const char* out;
    const char* err;
    const char* merged;
  };
  // In the last case stdout itself is out of order: "b" precedes "ab c" but comes out after it.
  // The lines are therefore sorted as a whole, and interleaving the two streams would not be
  // enough. The carriage return goes, and the last line gains a line end.
  for (const auto& c : {
           Case{"2026-01-01T10:00:02Z two\n2026-01-01T10:00:04Z four\n",
                "2026-01-01T10:00:03Z three\n",
                "2026-01-01T10:00:02Z two\n2026-01-01T10:00:03Z three\n2026-01-01T10:00:04Z "
                "four\n"},
           Case{"2026-01-01T10:00:02Z out\n", "2026-01-01T10:00:02Z err\n",
                "2026-01-01T10:00:02Z out\n2026-01-01T10:00:02Z err\n"},
           Case{"", "", ""},
           // Keys compare byte by byte; a line without a blank is its own key, a prefix first.
           Case{"b\r\nab c\n", "a", "a\nab c\nb\n"},
       }) {
    EXPECT_EQ(merge_log_lines(c.out, c.err), c.merged) << c.out << "|" << c.err;
  }
}

TEST(Containers, ListComesFromDockerOrIsEmptyWhenDockerFails) {
  FakeTools tools({"docker"});
  tools.answer("docker", "ps",
               R"({"ID":"a1","Names":"web"})"
               "\n");
  auto list = run_to_end(list_containers());
  EXPECT_EQ(list["running"], true);
  ASSERT_EQ(list["containers"].size(), 1u);
  EXPECT_EQ(list["containers"][0]["name"], "web");
  EXPECT_EQ(tools.calls("docker"), std::vector<std::string>{"ps -a --format {{json .}}"});

  // The output holds a readable row, yet exit code 1 makes the whole answer count as not running.
  tools.answer("docker", "ps", R"({"ID":"a1"})", 1, "Cannot connect to the Docker daemon");
  EXPECT_EQ(run_to_end(list_containers()), parsed(R"({"running":false,"containers":[]})"));
}

// The scripted row would show up if the answer were awaited to the end, so the empty list proves
// that the call gave up first.
TEST(Containers, ADockerThatHangsCountsAsNotRunning) {
  FakeTools tools({"docker"});
  tools.answer("docker", "ps", R"({"ID":"a1"})");
  tools.delay("docker", "ps", 300);
  EXPECT_EQ(run_to_end(list_containers()), parsed(R"({"running":false,"containers":[]})"));
}

// The container list gives the same answer for a missing docker as for a stopped one; the overview
// tells them apart with null.
TEST(Containers, NoDockerCountsAsNotRunning) {
  FakeTools tools({});
  EXPECT_EQ(run_to_end(list_containers()), parsed(R"({"running":false,"containers":[]})"));
}

TEST(BrewServices, RowsComeFromBrewsArrayOnly) {
  struct Case {
    const char* printed;
    int status;
    const char* services;
  };
  // An element that is not an object, here 7, still gives a row of nulls, while a top-level
  // object, unreadable text or exit code 1 gives no rows. "available" stays true throughout, since
  // it says only that brew was found.
  for (
      const auto& c : {
          Case{"[]", 0, "[]"},
          Case{
              R"([{"name":"redis","status":"started","user":"me","file":"x"},{"name":"pg","status":"none"},7])",
              0,
              R"([{"name":"redis","status":"started","user":"me"},{"name":"pg","status":"none","user":null},{"name":null,"status":null,"user":null}])"},
          Case{R"({"name":"redis"})", 0, "[]"},
          Case{"not json", 0, "[]"},
          Case{R"([{"name":"redis"}])", 1, "[]"},
      }) {
    // Made anew for each case, so the recorded calls hold just that case's single command.
    FakeTools tools({"brew"});
    tools.answer("brew", "services-list", c.printed, c.status);
    auto list = run_to_end(list_brew_services());
    EXPECT_EQ(list["available"], true) << c.printed;
    EXPECT_EQ(list["services"], parsed(c.services)) << c.printed;
    EXPECT_EQ(tools.calls("brew"), std::vector<std::string>{"services list --json"});
  }
  FakeTools none({});
  EXPECT_EQ(run_to_end(list_brew_services()), parsed(R"({"available":false,"services":[]})"));
}

// In lsof's field output "p" opens a process, "c" gives its command and "n" an address. The port
// follows the last colon, as "[::1]:3000" needs. Candidates keep the order of the output and are
// not sorted by port.
TEST(DevServers, CandidatesAreKnownCommandsOnePerPort) {
  auto candidates = server_candidates(
      "p4242\ncnode\nf3\nn*:3000\nf4\nn[::1]:3000\n"  // one candidate for both addresses
      "p17\ncNode\nn127.0.0.1:8000\n"                 // the name is compared lower-cased
      "p18\ncnodemon\nn*:3000\n"                      // the port is taken already
      "p19\ncgopls\nn*:+9000\n"                       // "go" matches as a prefix
      "p20\ncpostgres\nn*:5432\n"                     // not a dev server
      "p21\ncvite\nn*:http\nn*:0\n"                   // no port
      "px\ncpython3\nn*:5173\n");                     // an unreadable pid reads as 0
  EXPECT_EQ(
      candidates,
      (std::vector<ServerCandidate>{
          {"node", 4242, 3000}, {"Node", 17, 8000}, {"gopls", 19, 9000}, {"python3", 0, 5173}}));
}

TEST(Overview, SummariesReadTheToolsOutput) {
  // A line splits into at most three fields, so the second tab in "im\tage" stays in the image. A
  // missing third field is null, and a line without a tab is dropped.
  EXPECT_EQ(docker_summary(true,
                           "web\tUp 2 hours\tnginx\ncache\tUp 1 minute\nno tab\n\n"
                           "odd\tUp\tim\tage"),
            parsed(R"({"running":true,"containers":[
              {"name":"web","status":"Up 2 hours","image":"nginx"},
              {"name":"cache","status":"Up 1 minute","image":null},
              {"name":"odd","status":"Up","image":"im\tage"}]})"));
  EXPECT_EQ(docker_summary(false, "web\tUp\tnginx"),
            parsed(R"({"running":false,"containers":[]})"));

  // The two mysql processes give one entry, with 8.0.36. Redis is left out because its path has no
  // version folder, and the entries are sorted by name, not by process.
  EXPECT_EQ(
      herd_services("101 /Users/Shared/Herd/services/mysql/8.0.36/bin/mysqld --x\n"
                    "102 /Users/Shared/Herd/services/mysql/8.4.0/bin/mysqld\n"
                    "103 /Users/Shared/Herd/services/redis\n"
                    "104 /Users/Shared/Herd/services/meilisearch/1.6/bin/meili\n"
                    "105 /usr/bin/other\n"),
      parsed(R"([{"name":"meilisearch","version":"1.6"},{"name":"mysql","version":"8.0.36"}])"));

  // "services" counts every row, 4 here, and "failed" copies the names as they are, so even the
  // number 7 comes through.
  EXPECT_EQ(brew_summary(parsed(R"({"available":true,"services":[
              {"name":"a","status":"started"},{"name":"b","status":"started"},
              {"name":"c","status":"error"},{"name":7,"status":"error"}]})")),
            parsed(R"({"services":4,"started":2,"failed":["c",7]})"));
}

TEST(Overview, HoldsNullForToolsThatAreNotInstalled) {
  FakeTools tools({});
  // The temporary cache lives until the end of this full expression, so the reference stays valid
  // while run_to_end drives the coroutine.
  auto overview = run_to_end(dev_services_cached(*std::make_shared<DevOverviewCache>()));
  EXPECT_EQ(overview["docker"], nullptr);
  EXPECT_EQ(overview["herd"], nullptr);
  EXPECT_EQ(overview["brew"], nullptr);
  EXPECT_GT(overview["updated"].get<uint64_t>(), 0u);
}

TEST(Overview, StoppedDockerAndHomebrewCountsAreSummarised) {
  FakeTools tools({"docker", "brew"});
  tools.answer("docker", "ps", "", 1);
  tools.answer("brew", "services-list",
               R"([{"name":"a","status":"started"},{"name":"b","status":"error"}])");
  auto overview = run_to_end(dev_services_cached(*std::make_shared<DevOverviewCache>()));
  // An installed docker that fails is an object with "running" false, not the null of a missing
  // one.
  EXPECT_EQ(overview["docker"], parsed(R"({"running":false,"containers":[]})"));
  EXPECT_EQ(overview["brew"], parsed(R"({"services":2,"started":1,"failed":["b"]})"));
  EXPECT_EQ(tools.calls("docker"),
            std::vector<std::string>{"ps --format {{.Names}}\t{{.Status}}\t{{.Image}}"});
}

// The reading rule: the stored overview at once, one background refresh when it is older than
// 15 s, none while one runs, and the new overview once it is stored.
TEST(Overview, TheCacheStartsOneRefreshOnlyWhenItIsStale) {
  FakeTools tools({"docker"});
  tools.answer("docker", "ps", "web\tUp\tnginx\n");
  tavlo::SharedManualClock clock;
  tavlo::Clock::set_for_testing(&clock);
  auto cache = std::make_shared<DevOverviewCache>();

  // The closure must outlive its coroutine, which reads the captures through it. As a temporary it
  // lasts until run_to_end returns.
  run_to_end([&]() -> asio::awaitable<void> {
    auto first = co_await read_dev_overview(cache);
    EXPECT_EQ(first["docker"]["containers"][0]["name"], "web");
    EXPECT_EQ(tools.calls("docker").size(), 1u);

    // The overview is now 10 s old, within the limit. The advance of 6 s further down makes it 16
    // s old and starts the refresh.
    clock.advance(10s);
    EXPECT_EQ(co_await read_dev_overview(cache), first);
    EXPECT_FALSE(cache->refreshing);

    // The refresh's docker is held, so the next reading finds it still running.
    tools.answer("docker", "ps", "api\tUp\tnode\n");
    tools.hold("docker", "ps");
    clock.advance(6s);
    EXPECT_EQ(co_await read_dev_overview(cache), first);
    EXPECT_TRUE(cache->refreshing);
    EXPECT_EQ(co_await read_dev_overview(cache), first);
    tools.release("docker", "ps");

    asio::steady_timer tick(co_await asio::this_coro::executor);
    // The timer runs on real time and leaves the manual clock alone. At most 1000 waits of 20 ms,
    // about 20 s, are made, so a stuck refresh fails the check below instead of hanging the test.
    for (int i = 0; i < 1000 && cache->refreshing; ++i) {
      tick.expires_after(20ms);
      co_await tick.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    EXPECT_FALSE(cache->refreshing);
    auto fresh = co_await read_dev_overview(cache);
    EXPECT_EQ(fresh["docker"]["containers"][0]["name"], "api");
    // The manual clock stood at 10 + 6 = 16 s past the first reading when the refresh collected,
    // and "updated" counts seconds.
    EXPECT_EQ(fresh["updated"].get<uint64_t>(), first["updated"].get<uint64_t>() + 16);
    EXPECT_EQ(tools.calls("docker").size(), 2u);
  }());
  // The clock is a local variable, so it must be taken out before it goes, or later tests would
  // read a dangling pointer.
  tavlo::Clock::set_for_testing(nullptr);
}

// A refresh that fails leaves the stored overview in place and does not stop later refreshes.
TEST(Overview, ARefreshThatFailsDoesNotStopTheNextOne) {
  tavlo::SharedManualClock clock;
  tavlo::Clock::set_for_testing(&clock);
  auto cache = std::make_shared<DevOverviewCache>();
  int collected = 0;
  // Replaces the tools with a counter that rises before the throw, so it counts attempts, failed
  // ones included. The first run is stored, the second throws and the third is stored as run 3.
  cache->collect = [&collected]() -> asio::awaitable<DevServices> {
    if (++collected == 2) throw std::runtime_error("collecting failed");
    co_return DevServices{ordered_json{{"run", collected}}, std::nullopt, std::nullopt};
  };

  run_to_end([&]() -> asio::awaitable<void> {
    asio::steady_timer tick(co_await asio::this_coro::executor);
    auto settle = [&]() -> asio::awaitable<void> {
      for (int i = 0; i < 1000 && cache->refreshing; ++i) {
        tick.expires_after(20ms);
        co_await tick.async_wait(asio::as_tuple(asio::use_awaitable));
      }
    };
    auto first = co_await read_dev_overview(cache);
    clock.advance(16s);
    EXPECT_EQ(co_await read_dev_overview(cache), first);
    co_await settle();
    EXPECT_EQ(collected, 2);
    EXPECT_FALSE(cache->refreshing);

    // No further advance is needed: the failed refresh did not renew the stored time, so the
    // overview is still 16 s old and this reading starts the third attempt.
    EXPECT_EQ(co_await read_dev_overview(cache), first);
    co_await settle();
    EXPECT_EQ(collected, 3);
    auto fresh = co_await read_dev_overview(cache);
    EXPECT_EQ(fresh["docker"]["run"], 3);
  }());
  tavlo::Clock::set_for_testing(nullptr);
}

}  // namespace
}  // namespace tavlod::devtools
