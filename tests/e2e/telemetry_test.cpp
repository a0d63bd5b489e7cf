// The daemon's telemetry as the real program shows it: the probe's dump over fixture sources, and
// the system document's figures of this machine.

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <memory>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/clock.h"
#include "tests/e2e/paired_home.h"
#include "tests/fake_app/fake_app.h"
#include "tests/phone/https_client.h"
#include "tests/phone/live_message.h"
#include "tests/phone/ws_client.h"
#include "tests/support/programs.h"
#include "tests/support/temp_home.h"
#include "tests/support/wait.h"

namespace tavlo::e2e {
namespace {

using namespace std::chrono_literals;
using testing::Daemon;
using testing::FakeApp;
using testing::FakeReply;
using testing::run;
using testing::tavlod_path;
using testing::TempDir;
using testing::writeText;

TEST(Probe, DumpsTheFixtureSensorsAndTheSimulatedSmc) {
  TempDir home;
  writeText(
      home.path() + "/hid.json",
      R"([{"product": "PMU tdie1", "celsius": 44.44}, {"product": "NAND CH0 temp", "celsius": 30}])");
  // The fixture covers several encodings. The `flt ` bytes are little-endian: 00a0fa44 is
  // 0x44faa000, or 2005. The others are big-endian fixed point: fpe2 has two fraction bits, so
  // 0x5dc0 = 24000 and 24000 / 4 = 6000; sp78 has eight, so 0x0340 = 832 and 832 / 256 = 3.25.
  writeText(home.path() + "/smc.json", R"([
      {"key": "BNum", "type": "ui8 ", "bytes": "01"},
      {"key": "FNum", "type": "ui8 ", "bytes": "01"},
      {"key": "F0Ac", "type": "flt ", "bytes": "00a0fa44"},
      {"key": "F0Mx", "type": "fpe2", "bytes": "5dc0"},
      {"key": "PHPC", "type": "sp78", "bytes": "0340"},
      {"key": "TB0T", "type": "sp78", "bytes": "0000"}])");
  testing::EnvChanges env{{"HOME", home.path()},
                          {"TAVLO_SYSTEM_ROOT", home.path()},
                          {"TAVLO_HID_SENSORS", home.path() + "/hid.json"},
                          {"TAVLO_SMC_KEYS", home.path() + "/smc.json"}};
  // The dump lists NAND before PMU although the fixture has them the other way round, and prints
  // 44.44 with one decimal.
  const std::string hid =
      "HID temperature sensors: 2\n"
      "  NAND CH0 temp                  30.0 °C\n"
      "  PMU tdie1                      44.4 °C\n";
  // The tail that both dumps share. PHPC shows as 3.25 in the key list but as 3.3 for the cpu
  // power, which has one decimal. The fixture has no key for the fan's minimum, so 0 is expected
  // there.
  const std::string rest =
      "  PHPC [sp78] = 3.25\n"
      "IOReport: unavailable\n"
      "\n"
      "Combined: SensorData {\n"
      "  cpu_temp: 44.4\n"
      "  soc_max: 44.4\n"
      "  ssd_temp: 30\n"
      "  fans: [\n"
      "    Fan { rpm: 2005, min: 0, max: 6000 }\n"
      "  ]\n"
      "  power: Power {\n"
      "    system: absent\n"
      "    cpu: 3.3\n"
      "    gpu: absent\n"
      "  }\n"
      "}\n";

  // The count is 7 for six fixture keys because #KEY, the key count, is itself a key. The plain
  // probe leaves out #KEY and BNum.
  auto sensors = run(tavlod_path(), {"probe"}, env);
  EXPECT_EQ(sensors.status, 0);
  EXPECT_EQ(sensors.out, hid +
                             "SMC keys: 7\n"
                             "  FNum [ui8 ] = 1.00\n"
                             "  F0Ac [flt ] = 2005.00\n"
                             "  F0Mx [fpe2] = 6000.00\n" +
                             rest);

  // With smc-all, #KEY and BNum appear as well. TB0T, whose bytes are zero, is in neither list,
  // though it is counted.
  auto all = run(tavlod_path(), {"probe", "smc-all"}, env);
  EXPECT_EQ(all.status, 0);
  EXPECT_EQ(all.out, hid +
                         "SMC keys: 7\n"
                         "  #KEY [ui32] = 7.00\n"
                         "  BNum [ui8 ] = 1.00\n"
                         "  FNum [ui8 ] = 1.00\n"
                         "  F0Ac [flt ] = 2005.00\n"
                         "  F0Mx [fpe2] = 6000.00\n" +
                         rest);
}

// Sends broadcast datagrams out of `interface` until stopped.
class BroadcastTraffic {
 public:
  explicit BroadcastTraffic(const std::string& interface) {
    // The thread gets its own copy of the name: the constructor can return, and the caller's
    // string be gone, before the thread reads it.
    thread_ = std::thread([this, interface] {
      int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      // Without SO_BROADCAST the kernel refuses to send to a broadcast address. Binding to the
      // device keeps the datagrams on this link, whatever the routes say.
      int on = 1;
      ::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
      ::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, interface.c_str(), socklen_t(interface.size()));
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(9);
      // The broadcast address of the /24 that the test gives en7, so no host has to answer for the
      // datagrams to be sent.
      to.sin_addr.s_addr = htonl(0x0a4d00ff);  // 10.77.0.255
      const std::string payload(1000, 'x');
      while (!stop_) {
        ::sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&to),
                 sizeof to);
        std::this_thread::sleep_for(10ms);  // pacing of the traffic, not a wait of the test
      }
      ::close(fd);
    });
  }
  // The flag must be set before the join, or the loop would never end. The join then waits for
  // about one 10 ms pause at most, and is needed because destroying a running std::thread ends the
  // program.
  ~BroadcastTraffic() {
    stop_ = true;
    thread_.join();
  }

 private:
  // Declared before `thread_`, so it is initialised by the time the thread reads it. Atomic
  // because two threads use it.
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The test runs in a network namespace of its own: the two ends of a virtual Ethernet cable
// there are all the Ethernet it has, and the datagrams never leave it.
TEST(SystemDocument, ShowsThisMachinesProcessorsAndItsNetworkMoving) {
  // The order matters: the link must exist before it gets an address, and both ends must be up
  // before the cable carries anything. Creating links takes network administration rights in the
  // namespace.
  for (const char* command :
       {"ip link add en7 type veth peer name en8", "ip addr add 10.77.0.1/24 dev en7",
        "ip link set en7 up", "ip link set en8 up"}) {
    ASSERT_EQ(run("/bin/sh", {"-c", command}, {}).status, 0) << command;
  }
  // One sender moves both directions: what leaves en7 arrives at en8. Declared before the daemon,
  // so it is still sending until the daemon is gone.
  BroadcastTraffic traffic("en7");

  TempDir home;
  const std::string token = "telemetry-bearer-token";
  write_paired_phones(home.path(), {{"0000000000e7", token, true, 4102444800, "", 0, "", ""}});
  Daemon daemon(home.path());
  ASSERT_TRUE(daemon.wait_ready(loopback::kDefaultPhonePort)) << daemon.process().out();
  auto phone = phone::HttpsClient::connect_tls(loopback::kDefaultPhonePort);
  ASSERT_TRUE(phone);

  nlohmann::json document;
  // Fetches one document and keeps it in `document` for the checks below. No reply, a status other
  // than 200 or a body that is not an object gives false, so the wait simply tries again.
  auto system = [&] {
    auto reply = (*phone)->request("GET", "/api/system", {{"Authorization", "Bearer " + token}});
    if (!reply || reply->status != 200) return false;
    // With exceptions turned off, broken JSON becomes a discarded value, which is_object()
    // rejects.
    document = nlohmann::json::parse(reply->body, nullptr, false);
    return document.is_object();
  };
  // Each request keeps the sampler measuring every 2 seconds.
  ASSERT_TRUE(testing::eventually(
      [&] {
        // A field not there yet reads as null, whose size is 0 and which is not greater than 0, so
        // an early document just fails the condition.
        return system() && document["history"]["cpu"].size() >= 2 && document["net"]["tx"] > 0 &&
               document["net"]["rx"] > 0;
      },
      30s))
      << document.dump();

  EXPECT_EQ(document["cpu"]["cores"].size(), std::size_t(::sysconf(_SC_NPROCESSORS_ONLN)));
  EXPECT_GT(document["memory"]["total"], 0);
  EXPECT_EQ(document["disk"][0]["name"], "Macintosh HD");
  EXPECT_EQ(document["interval"], 2);
  EXPECT_GT(document["uptime"], 0);
  // The two histories must stay in step, one entry in each for the same sample.
  EXPECT_EQ(document["history"]["rx"].size(), document["history"]["cpu"].size());
}

// A daemon with one paired phone and fake Bluetooth and registry tools: a pair of buds and a
// charging mouse.
class TelemetryDaemon : public ::testing::Test {
 protected:
  void SetUp() override {
    // The quoted 'EOF' keeps the shell from expanding anything in the JSON, and the closing EOF
    // must stand alone on its line.
    tool("system_profiler",
         "cat <<'EOF'\n"
         R"({"SPBluetoothDataType": [{"device_connected": [{"Anna’s AirPods": )"
         R"({"device_address": "AA:BB:CC:DD:EE:01", "device_minorType": "Headphones", )"
         R"("device_batteryLevelLeft": "14%", "device_batteryLevelRight": "65%"}}]}]})"
         "\nEOF\n");
    tool("ioreg",
         "printf '+-o Mouse\\n  \"BatteryPercent\" = 90\\n  \"BatteryStatusFlags\" = 2\\n'\n");
    // The script answers by its first argument: `status` gives a running backup, and any other
    // call gives the destination's name.
    tool("tmutil",
         "if [ \"$1\" = status ]; then printf '  BackupPhase = Copying;\\n  Percent = "
         "\"0.4203\";\\n  Running = 1;\\n'; else echo 'Name : Backup Disk'; fi\n");
    // Any other subcommand prints nothing and still succeeds.
    tool("brew",
         "case \"$1\" in\n"
         "  outdated) echo '{\"formulae\": [{\"name\": \"node\", \"installed_versions\": "
         "[\"20.1.0\"], \"current_version\": \"21.0.0\"}], \"casks\": []}' ;;\n"
         "  services) echo '[{\"name\": \"redis\", \"status\": \"started\"}]' ;;\n"
         "esac\n");
    // One clock reading serves both files, so the grant starts at the pairing time and ends 3600
    // seconds later. It names the same phone id as the pairing.
    int64_t now = int64_t(tavlo::unix_now());
    write_paired_phones(home_.path(), {{kPhoneId, kToken, true, now, "", 0, "", ""}});
    write_elevation_grants(home_.path(), {{kElevation, kPhoneId, now + 3600, now}});
    code_ = access_code_of(home_.path());
    daemon_ = std::make_unique<Daemon>(home_.path(),
                                       testing::EnvChanges{{"TAVLO_TOOLS_DIR", tools_.path()}});
    ASSERT_TRUE(daemon_->wait_ready(loopback::kDefaultPhonePort)) << daemon_->process().out();
  }

  // A written file is not executable by itself, so the mode is set before the daemon could try to
  // run it.
  void tool(const std::string& name, const std::string& body) {
    writeText(tools_.path() + "/" + name, "#!/bin/sh\n" + body);
    ASSERT_EQ(::chmod((tools_.path() + "/" + name).c_str(), 0700), 0);
  }

  static constexpr const char* kToken = "telemetry-routes-bearer-token";
  static constexpr const char* kElevation = "telemetry-routes-elevation";
  static constexpr const char* kPhoneId = "0000000000e8";
  const phone::HeaderList bearer_{{"Authorization", std::string("Bearer ") + kToken}};
  // What the daemon must make of the two battery tools, both over HTTPS and on the live channel.
  // The buds' percent is the lower of their parts, 14 of 14 and 65, and their address becomes a
  // lowercase id with dashes.
  const nlohmann::json batteries_ = nlohmann::json::parse(
      R"({"devices": [{"id": "aa-bb-cc-dd-ee-01", "name": "AirPods", "kind": "headphones",
          "percent": 14, "charging": false, "parts": [{"name": "Left", "percent": 14},
          {"name": "Right", "percent": 65}]},
        {"id": "", "name": "Accessory", "kind": "other", "percent": 90, "charging": true}],
        "low": 15})");
  TempDir home_;
  TempDir tools_;
  std::string code_;
  // Declared last, so it is destroyed first: the daemon stops before the folders it uses are
  // removed.
  std::unique_ptr<Daemon> daemon_;
};

// The batteries from the tools, and the alerts, which a daemon this young has not evaluated yet.
TEST_F(TelemetryDaemon, RoutesAnswerBatteriesAndNoAlertsYet) {
  auto phone = phone::HttpsClient::connect_tls(loopback::kDefaultPhonePort);
  ASSERT_TRUE(phone);
  auto batteries = (*phone)->request("GET", "/api/batteries", bearer_);
  ASSERT_TRUE(batteries);
  EXPECT_EQ(batteries->status, 200);
  // Compared as parsed JSON, so key order does not matter here; the alerts below are compared as
  // exact text.
  EXPECT_EQ(nlohmann::json::parse(batteries->body), batteries_);

  auto alerts = (*phone)->request("GET", "/api/alerts", bearer_);
  ASSERT_TRUE(alerts);
  EXPECT_EQ(alerts->status, 200);
  EXPECT_EQ(alerts->body, R"({"active":[]})");
}

TEST_F(TelemetryDaemon, MaintenanceReportFromTheTools) {
  auto phone = phone::HttpsClient::connect_tls(loopback::kDefaultPhonePort);
  ASSERT_TRUE(phone);
  auto reply = (*phone)->request("GET", "/api/maintenance?refresh", bearer_);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  auto report = nlohmann::json::parse(reply->body);
  EXPECT_EQ(report["timeMachine"],
            nlohmann::json::parse(R"({"configured": true, "destination": "Backup Disk",
                "running": true, "percent": 0.4203, "phase": "Copying"})"));
  // The tool's output says nothing of `pinned`, so the false comes from the daemon, and
  // `installed` is a single version taken from a list.
  EXPECT_EQ(
      report["homebrew"]["formulae"][0],
      nlohmann::json::parse(
          R"({"name": "node", "installed": "20.1.0", "current": "21.0.0", "pinned": false})"));
}

// Every topic of the live channel carries its value: the daemon's own sources, the fake tools,
// and the stand-in app for the app's routes.
TEST_F(TelemetryDaemon, EveryLiveTopicCarriesItsValue) {
  FakeApp app(code_);
  const std::map<std::string, std::string> replies = {
      {"/api/state", R"({"monitors":[],"ha":{"connected":false},"displays":[],"mac":{}})"},
      {"/api/sound", R"({"output":{"name":"Speakers","volume":0.5}})"},
      {"/api/update", R"({"available":false})"},
      {"/api/notifications", R"({"items":[],"latest":3})"},
      {"/internal/capabilities", R"({"terminal":{"backend":"shell"},"monitors":0})"},
      {"/api/screen/displays", R"({"pointer":{"x":1,"y":2},"displays":[{"id":1}]})"},
      {"/api/screen/windows", R"({"windows":[]})"},
      {"/api/apps/running", R"({"apps":[{"name":"Example"}]})"},
  };
  for (const auto& [path, body] : replies) {
    FakeReply reply;
    reply.body = body;
    app.route("GET", path, reply);
  }

  phone::WsClient::Options options;
  options.headers = bearer_;
  auto live = phone::WsClient::connect(loopback::kDefaultPhonePort, "/ws/live", options);
  ASSERT_TRUE(live) << live.error().message;
  ASSERT_TRUE((*live)->send_text(nlohmann::json{{"elevation", kElevation}}.dump()));
  const std::set<std::string> all = {"now",         "dev",          "apps",         "state",
                                     "sound",       "system",       "alerts",       "remote",
                                     "update",      "services",     "processes",    "batteries",
                                     "maintenance", "capabilities", "notifications"};
  ASSERT_TRUE((*live)->send_text(nlohmann::json{{"subscribe", all}}.dump()));

  std::map<std::string, nlohmann::json> topics;
  // Counts distinct topics, so a repeated one only replaces its earlier value. The 30 seconds
  // apply to each message, not to the whole loop.
  while (topics.size() < all.size()) {
    auto message = (*live)->next(30s);
    ASSERT_TRUE(message) << "missing topics after " << topics.size();
    // Topic values come as binary messages; text ones are passed over.
    if (!message->binary) continue;
    auto read = phone::read_live_message(message->data);
    ASSERT_TRUE(read);
    topics[read->topic] = nlohmann::json::parse(read->payload);
  }
  for (const char* topic : {"state", "sound", "update", "notifications"}) {
    EXPECT_EQ(topics[topic], nlohmann::json::parse(replies.at(std::string("/api/") + topic)))
        << topic;
  }
  EXPECT_EQ(topics["capabilities"]["macApp"], true);
  // Three app replies are joined in one topic, and the pointer that the displays reply held is
  // left out.
  EXPECT_EQ(topics["remote"], nlohmann::json::parse(R"({"displays": {"displays": [{"id": 1}]},
      "windows": {"windows": []}, "apps": {"apps": [{"name": "Example"}]}})"));
  EXPECT_TRUE(topics["system"].contains("uptime"));
  EXPECT_EQ(topics["now"], nlohmann::json::parse(R"({"claude": [], "gaming": null})"));
  EXPECT_TRUE(topics["dev"].contains("docker"));
  // Counted from the brew script's single service, redis, which is started.
  EXPECT_EQ(topics["dev"]["brew"],
            nlohmann::json::parse(R"({"services": 1, "started": 1, "failed": []})"));
  EXPECT_TRUE(topics["services"].contains("brew"));
  EXPECT_TRUE(topics["services"].contains("containers"));
  EXPECT_TRUE(topics["services"].contains("servers"));
  EXPECT_GT(topics["processes"]["count"].get<int>(), 1);
  EXPECT_FALSE(topics["apps"]["memory"].empty());
  EXPECT_EQ(topics["alerts"], nlohmann::json::parse(R"({"active":[]})"));
  EXPECT_EQ(topics["batteries"], batteries_);
  EXPECT_EQ(topics["maintenance"]["timeMachine"]["percent"], 0.4203);
  EXPECT_EQ(topics["maintenance"]["homebrew"]["formulae"][0]["name"], "node");
}

}  // namespace
}  // namespace tavlo::e2e
