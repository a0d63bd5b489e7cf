/*
 * Tests discovery from the parsing of addresses up to the cached pass, and the making and storing
 * of the Mac id. Parsing and merging run on literal data. For the Tailscale tool, shell scripts in
 * a temporary folder stand in and log each run, so a test can tell which places were asked and how
 * often. A manual clock ages the cache without waiting. Since the cache, the clock, the log and
 * the environment belong to the whole process, the fixtures set them up before each test and undo
 * them afterwards.
 */
#include "daemon/src/discovery/endpoints.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "common/clock.h"
#include "daemon/src/core/log.h"
#include "daemon/src/state/settings_store.h"
#include "platform/power/power.h"
#include "tests/support/raw_http.h"
#include "tests/support/temp_home.h"
#include "tests/support/wait.h"

namespace tavlod::discovery {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tavlo::testing::eventually;

// A file that does not exist reads as empty text. The run counter relies on this before the first
// run, and so does the check for a process that is gone.
std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// ---- Addresses ---------------------------------------------------------------------------------

TEST(LanAddresses, AreLocalNetworkInterfacesOutsideTailscaleAndLinkLocalRanges) {
  std::vector<InterfaceAddress> interfaces = {
      {"en0", "169.254.10.20"},   {"utun3", "100.101.102.103"}, {"en0", "100.64.0.1"},
      {"en0", "100.127.255.255"}, {"en0", "100.63.255.255"},    {"en1", "100.128.0.1"},
      {"eth0", "192.168.1.20"},   {"wlp2s0", "10.0.0.5"},       {"docker0", "172.17.0.1"},
      {"lo", "127.0.0.1"},        {"veth1a2b", "10.1.1.1"},     {"bridge0", "192.168.2.1"},
  };
  EXPECT_EQ(lan_addresses(interfaces), (std::vector<std::string>{"100.63.255.255", "100.128.0.1",
                                                                 "192.168.1.20", "10.0.0.5"}));
}

TEST(LanAddresses, InterfaceListHoldsOnlyIpv4AddressesOfUpNonLoopbackInterfaces) {
  // The list depends on the machine, so the test checks properties that hold for whatever entries
  // there are; an empty list passes.
  for (const auto& entry : interface_addresses()) {
    EXPECT_NE(entry.interface, "lo");
    EXPECT_NE(entry.address.find('.'), std::string::npos) << entry.address;
  }
}

struct StatusCase {
  const char* json;
  bool running;
  std::optional<std::string> name;
  std::vector<std::string> addresses;
};

class TailscaleStatusText : public ::testing::TestWithParam<StatusCase> {};

TEST_P(TailscaleStatusText, GivesStateNameAndIpv4Addresses) {
  const StatusCase& c = GetParam();
  auto status = parse_tailscale_status(c.json);
  // Each case is valid JSON and must give a status, even the array. Stopping here keeps the lines
  // below from reading an empty optional.
  ASSERT_TRUE(status);
  EXPECT_EQ(status->running, c.running);
  EXPECT_EQ(status->name, c.name);
  EXPECT_EQ(status->addresses, c.addresses);
}

// The cases cover, in order: an IPv6 address left out, several trailing dots, a name of dots alone
// with a number in place of the list, and a tool that is not running but still has its name and
// addresses read. Then come malformed quads (a leading zero, 256, three and five groups, a leading
// space, a bare number) between the lowest and highest valid ones, a state in the wrong letter
// case, and JSON that is not an object.
INSTANTIATE_TEST_SUITE_P(
    Cases, TailscaleStatusText,
    ::testing::Values(
        StatusCase{R"({"BackendState":"Running","Self":{"DNSName":"mac.tail1234.ts.net.",
                   "TailscaleIPs":["100.101.102.103","fd7a:115c:a1e0::1"]}})",
                   true,
                   "mac.tail1234.ts.net",
                   {"100.101.102.103"}},
        StatusCase{R"({"BackendState":"Running","Self":{"DNSName":"mac..."}})", true, "mac", {}},
        StatusCase{R"({"BackendState":"Running","Self":{"DNSName":"..","TailscaleIPs":7}})",
                   true,
                   std::nullopt,
                   {}},
        StatusCase{R"({"BackendState":"NeedsLogin","Self":{"DNSName":"mac.",
                   "TailscaleIPs":["100.1.2.3"]}})",
                   false,
                   "mac",
                   {"100.1.2.3"}},
        StatusCase{R"({"BackendState":"Running","Self":{"TailscaleIPs":["100.064.1.1",
                   "100.64.1.256","1.2.3","1.2.3.4.5","0.0.0.0"," 1.2.3.4",5,"255.255.255.255"]}})",
                   true,
                   std::nullopt,
                   {"0.0.0.0", "255.255.255.255"}},
        StatusCase{R"({"BackendState":"running"})", false, std::nullopt, {}},
        StatusCase{R"([1,2])", false, std::nullopt, {}}));

TEST(TailscaleStatusText, ThatIsNotJsonGivesNothing) {
  // Empty text is not JSON either, so a tool that prints nothing counts as no answer.
  EXPECT_FALSE(parse_tailscale_status(""));
  EXPECT_FALSE(parse_tailscale_status("Tailscale is stopped."));
}

TEST(DiscoveryFrom, FallsBackToTailscaleRangeAddressesOnAnyInterface) {
  std::vector<InterfaceAddress> interfaces = {{"en0", "192.168.1.20"},
                                              {"utun4", "100.101.102.103"}};
  // No tool, or a tool that says Tailscale is not running.
  for (auto tool : {std::optional<TailscaleStatus>{},
                    std::optional(TailscaleStatus{false, std::nullopt, {}})}) {
    // Both inputs give the same result: the address on "utun4" makes Tailscale count as running
    // even when the tool said it is not, and the name stays empty because an interface cannot
    // supply one.
    auto info = discovery_from(interfaces, tool, "mac.local");
    EXPECT_TRUE(info.tailscale_running);
    EXPECT_EQ(info.tailscale_addresses, std::vector<std::string>{"100.101.102.103"});
    EXPECT_EQ(info.tailscale_name, std::nullopt);
    EXPECT_EQ(info.lan_addresses, std::vector<std::string>{"192.168.1.20"});
  }
  // With no address in the range there is nothing to fall back on, so no endpoint of that kind may
  // appear.
  auto logged_out =
      discovery_from({{"en0", "192.168.1.20"}}, TailscaleStatus{false, std::nullopt, {}}, {});
  EXPECT_FALSE(logged_out.tailscale_running);
  EXPECT_TRUE(logged_out.tailscale_addresses.empty());
  for (const auto& endpoint : discovery_endpoints(logged_out))
    EXPECT_NE(endpoint.kind, "tailscale");

  // A running tool's answer stands, whatever the interfaces hold.
  auto running = discovery_from(interfaces, TailscaleStatus{true, "mac.ts.net", {"100.1.1.1"}}, {});
  EXPECT_EQ(running.tailscale_addresses, std::vector<std::string>{"100.1.1.1"});
  EXPECT_EQ(running.tailscale_name, "mac.ts.net");
}

TEST(DiscoveryEndpoints, ListLanThenLocalThenTailscaleNameThenAddresses) {
  DiscoveryInfo info;
  info.lan_addresses = {"192.168.1.20", "10.0.0.5"};
  info.local_host_name = "anna-mac.local";
  info.tailscale_name = "anna-mac.tail.ts.net";
  info.tailscale_addresses = {"100.101.102.103"};
  info.tailscale_running = true;
  // Comparing whole vectors makes the order part of the check, and Endpoint's equality covers host
  // and kind.
  EXPECT_EQ(discovery_endpoints(info), (std::vector<Endpoint>{
                                           {"192.168.1.20", "lan"},
                                           {"10.0.0.5", "lan"},
                                           {"anna-mac.local", "local"},
                                           {"anna-mac.tail.ts.net", "tailscale"},
                                           {"100.101.102.103", "tailscale"},
                                       }));
  EXPECT_TRUE(discovery_endpoints(DiscoveryInfo{}).empty());
}

// ---- The Tailscale tool ------------------------------------------------------------------------

constexpr const char* kRunning =
    R"({"BackendState":"Running","Self":{"DNSName":"mac.ts.net.","TailscaleIPs":["100.1.2.3"]}})";

// Fake tools in a folder of their own, found through TAVLO_TOOLS_DIR. "Tailscale" stands for the
// app's copy (tried first), "tailscale" for the command-line copy.
class TailscaleTool : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep test processes that run side by side out of each
    // other's folders.
    dir_ = fs::temp_directory_path() /
           ("tools-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A folder left by an earlier process with the same id could hold old tools or an old run log.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    ::setenv("TAVLO_TOOLS_DIR", dir_.c_str(), 1);
    tavlo::Clock::set_for_testing(&clock_);
    // An entry cached by an earlier test would otherwise be served here in place of a new pass.
    forget_discovery_for_testing();
  }
  void TearDown() override {
    forget_discovery_for_testing();
    // The fixture owns the clock, so the process must stop using it before the fixture is
    // destroyed.
    tavlo::Clock::set_for_testing(nullptr);
    ::unsetenv("TAVLO_TOOLS_DIR");
    fs::remove_all(dir_);
  }

  // A tool that notes each run in `runs` and then runs `body` (sh).
  void tool(const std::string& name, const std::string& body) {
    fs::path path = dir_ / name;
    // The temporary stream closes at the end of this statement. The script is then complete and no
    // longer open for writing when it is run, which Linux would refuse.
    std::ofstream(path) << "#!/bin/sh\necho \"$*\" >> '" << (dir_ / "runs").string() << "'\n"
                        << body << "\n";
    fs::permissions(path, fs::perms::owner_all);
  }
  void answering(const std::string& name, const std::string& json, int status = 0) {
    // The quoted 'EOF' keeps the shell from expanding anything in the JSON, so it is printed as
    // written.
    tool(name, "cat <<'EOF'\n" + json + "\nEOF\nexit " + std::to_string(status));
  }
  // Each run adds one line with its arguments, so the line count is the run count, and a call with
  // other arguments fails the test.
  int runs() const {
    std::istringstream lines(read_text(dir_ / "runs"));
    int count = 0;
    for (std::string line; std::getline(lines, line);) {
      EXPECT_EQ(line, "status --json");
      ++count;
    }
    return count;
  }
  // Each call has its own io_context, and run() returns once the coroutine has finished. Results
  // carry over between calls through the process-wide cache alone.
  DiscoveryInfo discover() {
    boost::asio::io_context io;
    auto done = boost::asio::co_spawn(io, current_discovery(), boost::asio::use_future);
    io.run();
    return done.get();
  }

  fs::path dir_;
  tavlo::ManualClock clock_;
};

TEST_F(TailscaleTool, RunningToolGivesNameAndAddresses) {
  answering("tailscale", kRunning);
  auto status = running_tailscale();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->name, "mac.ts.net");
  EXPECT_EQ(status->addresses, std::vector<std::string>{"100.1.2.3"});
  // The two command-line places name the same fake: it is asked once.
  EXPECT_EQ(runs(), 1);
}

TEST_F(TailscaleTool, StoppedToolEndsTheSearch) {
  answering("Tailscale", R"({"BackendState":"Stopped"})");
  answering("tailscale", kRunning);
  // "Stopped" is a valid answer, so the second tool is not asked although it would report a
  // running Tailscale.
  EXPECT_FALSE(running_tailscale());
  EXPECT_EQ(runs(), 1);
}

TEST_F(TailscaleTool, FailingToolsLeadToTheNextPlace) {
  // One failure of each sort: status 0 with text that is not JSON, good JSON with status 1, and an
  // end by signal.
  const std::string failures[] = {
      "echo 'not json'",
      "echo '" + std::string(kRunning) + "'; exit 1",
      "kill -TERM $$",
  };
  for (const auto& failure : failures) {
    // Starts the count at zero for each failure, so the 2 below means one run of each tool.
    fs::remove(dir_ / "runs");
    tool("Tailscale", failure);
    answering("tailscale", kRunning);
    auto status = running_tailscale();
    EXPECT_TRUE(status && status->running) << failure;
    EXPECT_EQ(runs(), 2) << failure;

    // With the working copy gone, the failing one is all that is left, and the search must come
    // back empty.
    fs::remove(dir_ / "tailscale");
    EXPECT_FALSE(running_tailscale()) << failure;
  }
  fs::remove(dir_ / "Tailscale");
  EXPECT_FALSE(running_tailscale());  // no tool at all
}

TEST_F(TailscaleTool, ToolPastTheTimeLimitIsKilledWithWhatItStarted) {
  fs::path pid_file = dir_ / "sleeper.pid";
  // The shell starts a sleeper in the background, notes its id and waits for it, so both outlast
  // the 2-second limit. Killing the shell alone would leave the sleeper running.
  tool("Tailscale", "sleep 30 & echo $! > '" + pid_file.string() + "'\nwait");
  answering("tailscale", kRunning);
  auto status = running_tailscale();
  EXPECT_TRUE(status && status->running);
  EXPECT_EQ(runs(), 2);

  // Killed with its group: gone, or a zombie until whoever inherited it reaps it.
  std::string sleeper = "/proc/" + std::to_string(std::stoi(read_text(pid_file))) + "/stat";
  auto alive = [&] {
    // The line reads like "123 (sleep) S 1 ...", so the state letter comes two characters after
    // the closing bracket. Once the process is gone the text is empty and it counts as dead.
    std::string stat = read_text(sleeper);
    auto state = stat.find(") ");
    return state != std::string::npos && stat[state + 2] != 'Z';
  };
  // A killed process does not vanish at once, so the state is polled.
  EXPECT_TRUE(eventually([&] { return !alive(); }));
}

TEST_F(TailscaleTool, ToolHoldsNoDescriptorOfTheDaemon) {
  // A listening socket and a file of ours without close-on-exec, as a careless library could
  // leave them.
  int listening = tavlo::testing::listenLoopbackInheritable();
  ASSERT_GE(listening, 0);
  std::ofstream(dir_ / "held-open") << "x";
  int file = ::open((dir_ / "held-open").c_str(), O_RDONLY);

  fs::path listing = dir_ / "listing";
  // The script lists its own descriptors and counts those that are sockets or the held-open file;
  // 0 means it inherited neither. grep fails when it counts nothing, but the script's status is
  // that of the final cat, so the tool still succeeds.
  tool("tailscale", "ls -l /proc/$$/fd | grep -c -e socket: -e held-open > '" + listing.string() +
                        "'\ncat <<'EOF'\n" + kRunning + "\nEOF");
  EXPECT_TRUE(running_tailscale());
  EXPECT_EQ(read_text(listing), "0\n");
  ::close(listening);
  ::close(file);
}

TEST_F(TailscaleTool, LargeOutputIsReadInFull) {
  // The spaces go in after the opening brace, where JSON allows them. 200,000 bytes exceed the
  // usual 64 KiB of a Linux pipe, so the tool would block if its output were not read while it
  // runs.
  std::string padding(200'000, ' ');
  answering("tailscale", std::string(kRunning).insert(1, padding));
  auto status = running_tailscale();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->name, "mac.ts.net");
}

TEST_F(TailscaleTool, DiscoveryIsCachedForThirtySeconds) {
  answering("tailscale", kRunning);
  auto first = discover();
  EXPECT_EQ(first.tailscale_name, "mac.ts.net");
  EXPECT_EQ(runs(), 1);

  // Replaces the script but not the run log, so the count goes on. A cached result is now
  // recognisable, because a new pass would find no name.
  answering("tailscale", R"({"BackendState":"Stopped"})");
  clock_.advance(29s);
  EXPECT_EQ(discover(), first);
  EXPECT_EQ(runs(), 1);

  // Makes the entry exactly 30 seconds old, which already counts as stale.
  clock_.advance(1s);
  auto second = discover();
  EXPECT_EQ(runs(), 2);
  EXPECT_EQ(second.tailscale_name, std::nullopt);
  // The second pass was stored with the new time, so this call is served without another run.
  EXPECT_EQ(discover(), second);
  EXPECT_EQ(runs(), 2);
}

// ---- Mac id ------------------------------------------------------------------------------------

TEST(MacId, IsUpperCaseHexInFiveGroupsWithAFourStartingTheThird) {
  std::string bytes;
  // Bytes a0 to af all differ, so a digit that is lost or out of place shows up in the expected
  // text.
  for (int i = 0; i < 16; ++i) bytes += char(0xa0 + i);
  EXPECT_EQ(mac_id_from(bytes), "A0A1A2A3-A4A5-46A7-A8A9-AAABACADAEAF");
  EXPECT_EQ(mac_id_from(std::string(16, '\0')), "00000000-0000-4000-0000-000000000000");
}

class MacIdStore : public ::testing::Test {
 protected:
  void SetUp() override {
    power_ = platform::power::create_stand_in();
    // Log lines go to a stream that the fixture owns, so TearDown has to take it away before the
    // members are destroyed.
    core::log::install_for_testing(&log_);
  }
  void TearDown() override { core::log::install_for_testing(nullptr); }

  tavlo::testing::TempHome temp_home_{false};
  // Members are initialised in the order they are declared, so this has to stay below temp_home_.
  const fs::path home_{temp_home_.path()};
  std::unique_ptr<platform::power::PowerAssertions> power_;
  std::ostringstream log_;
};

TEST_F(MacIdStore, IsMadeOnceStoredAndThenOnlyRead) {
  state::SettingsStore store(state::Settings{}, *power_);
  std::string id = ensure_mac_id(store);
  EXPECT_TRUE(std::regex_match(
      id, std::regex("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[0-9A-F]{4}-[0-9A-F]{12}")))
      << id;
  // The id must be on disk as soon as the call returns, not just in memory.
  EXPECT_NE(read_text(state::settings_path()).find("\"macId\": \"" + id + "\""), std::string::npos);
  EXPECT_EQ(ensure_mac_id(store), id);

  state::Settings settings;
  settings.mac_id = "stored-id";
  // Removed so that a file found at the end could come only from a new save.
  fs::remove(state::settings_path());
  state::SettingsStore stored(settings, *power_);
  // An id already in the settings is returned as it is, even one that does not have the usual
  // form.
  EXPECT_EQ(ensure_mac_id(stored), "stored-id");
  EXPECT_FALSE(fs::exists(state::settings_path()));
}

}  // namespace
}  // namespace tavlod::discovery
