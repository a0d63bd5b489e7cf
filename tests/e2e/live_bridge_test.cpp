// The phone's WebSockets through the running daemon: the screen and terminal bridges to stand-in
// frame servers, the live channel, the capabilities document, and the Mac app's hello, goodbye
// and reopening, each against the real program in a network namespace of its own.

#include <sys/stat.h>

#include <ctime>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <set>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/e2e/paired_home.h"
#include "tests/fake_app/fake_app.h"
#include "tests/fake_app/frame_server.h"
#include "tests/phone/https_client.h"
#include "tests/phone/live_message.h"
#include "tests/phone/phone_key.h"
#include "tests/phone/ws_client.h"
#include "tests/support/programs.h"
#include "tests/support/temp_home.h"
#include "tests/support/wait.h"

namespace tavlo::e2e {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using phone::HttpsClient;
using phone::WsClient;
using testing::Daemon;
using testing::EnvChanges;
using testing::eventually;
using testing::FakeApp;
using testing::FakeFrameServer;
using testing::FakeReply;
using testing::Process;
using testing::tavlod_path;
using testing::TempDir;
using testing::wait_for_port;

// Written into the daemon's home as the paired phone's token and sent as the Bearer token of every
// phone request below, so the two sides have to stay the same string.
constexpr const char* kToken = "phone-token-for-the-bridge-tests";
// The expected JSON in the AppPresence and Devices tests spells this id out as a literal, so a
// change here has to be made there too.
constexpr const char* kDeviceId = "a1b2c3d4e5f60718";

// Walks arrays and objects recursively and lets any scalar pass. It relies on Json being
// ordered_json, which keeps members in the order the text had them; plain nlohmann::json would
// sort them itself and the check could never fail.
bool keys_sorted_everywhere(const Json& value) {
  if (value.is_array()) {
    return std::all_of(value.begin(), value.end(), keys_sorted_everywhere);
  }
  if (!value.is_object()) return true;
  std::string previous;
  // Without this flag an object whose first key is the empty string would fail, since that key
  // isn't greater than the empty `previous`.
  bool first = true;
  for (const auto& [key, member] : value.items()) {
    if (!first && !(previous < key)) return false;
    if (!keys_sorted_everywhere(member)) return false;
    previous = key;
    first = false;
  }
  return true;
}

// A daemon with one paired phone, serving from `program` with HOME in a new folder.
class PairedDaemon {
 public:
  // The home is filled before the program starts, so the daemon finds its phone and access code
  // there from the beginning. Passing another `program` runs a copy of the daemon, as the
  // AppPresence tests do from inside a bundle.
  explicit PairedDaemon(EnvChanges env = {}, const std::string& program = tavlod_path()) {
    // 1700000000 comes back in the device lists as both `created` and `lastSeen`, the latter until
    // the phone makes its first request.
    FixturePhone phone{kDeviceId, kToken, std::nullopt, 1700000000, "", 0, "", ""};
    phone.name = "Test Phone";
    phone.se_key = key_.public_key_base64();
    write_paired_phones(home_.path(), {phone});
    access_code_ = access_code_of(home_.path());
    daemon_ =
        std::make_unique<Daemon>(program, home_.path(), std::move(env), std::vector<std::string>{});
  }

  // Waits for the phone's port and then the local one, because the tests use both. Call it before
  // any other method that talks to the daemon.
  bool ready() {
    return daemon_->wait_ready(loopback::kDefaultPhonePort) && wait_for_port(loopback::kDaemonPort);
  }
  const std::string& access_code() const { return access_code_; }
  const std::string& home() const { return home_.path(); }
  Process& process() { return daemon_->process(); }

  // An elevation grant for the phone, signed as its Secure Enclave would.
  std::string elevate() {
    auto client = HttpsClient::connect_tls(loopback::kDefaultPhonePort);
    if (!client) return "";
    // One reading of the clock serves both the body and the signed challenge; two readings could
    // fall in different seconds, and the signature would then cover another time than the one
    // sent.
    int64_t ts = int64_t(std::time(nullptr));
    Json body;
    body["ts"] = ts;
    body["signature"] = key_.sign_base64(phone::elevation_challenge(kDeviceId, ts));
    auto reply = (*client)->request(
        "POST", "/api/elevate",
        {{"authorization", std::string("Bearer ") + kToken}, {"content-type", "application/json"}},
        body.dump());
    // An empty string stands for failure. open() and phone_get() then send no x-elevation header,
    // so the failure shows up in the calling test as a missing grant.
    if (!reply || reply->status != 200) return "";
    return Json::parse(reply->body)["elevation"].get<std::string>();
  }

  // The bridges need an elevation grant; the live channel does not.
  std::unique_ptr<WsClient> open(std::string_view target, std::string elevation = "") {
    // A failed connection is recorded as a test failure and gives null, so callers still have to
    // assert the pointer before they use it.
    WsClient::Options options;
    options.headers = {{"authorization", std::string("Bearer ") + kToken}};
    if (!elevation.empty()) options.headers.emplace_back("x-elevation", elevation);
    auto client = WsClient::connect(loopback::kDefaultPhonePort, target, options);
    EXPECT_TRUE(client) << (client ? "" : client.error().message);
    return client ? std::move(*client) : nullptr;
  }

  // Opens a new TLS connection for each request. A failed connection or request gives a default
  // HttpReply instead of stopping the test, which leaves it to the caller's check of status or
  // body to notice.
  phone::HttpReply phone_get(std::string_view target, std::string elevation = "") {
    auto client = HttpsClient::connect_tls(loopback::kDefaultPhonePort);
    if (!client) return {};
    phone::HeaderList headers{{"authorization", std::string("Bearer ") + kToken}};
    if (!elevation.empty()) headers.emplace_back("x-elevation", elevation);
    auto reply = (*client)->request("GET", target, headers);
    return reply ? *reply : phone::HttpReply{};
  }

  // Speaks plain HTTP to the daemon's own port and proves itself with the access code, where the
  // phone's requests use TLS and the Bearer token.
  phone::HttpReply local(std::string_view method, std::string_view target,
                         std::string_view body = {}) {
    auto client = HttpsClient::connect_plain(loopback::kDaemonPort);
    if (!client) return {};
    auto reply = (*client)->request(method, target, {{"x-access-code", access_code_}}, body);
    return reply ? *reply : phone::HttpReply{};
  }

 private:
  phone::PhoneKey key_;
  TempDir home_;
  std::string access_code_;
  // Declared last and so destroyed first: the daemon goes before the home folder it was started
  // with.
  std::unique_ptr<Daemon> daemon_;
};

// The messages of `client` until `total` bytes have come: their sizes and their bytes.
std::pair<std::vector<std::size_t>, std::string> receive_bytes(WsClient& client,
                                                               std::size_t total) {
  std::vector<std::size_t> sizes;
  std::string bytes;
  // Whole messages are added, so the result can run past `total`, and ten seconds without a
  // message end the loop early. Either way the caller's comparison of the bytes shows it.
  while (bytes.size() < total) {
    auto message = client.next(10s);
    if (!message) break;
    EXPECT_TRUE(message->binary);
    sizes.push_back(message->data.size());
    bytes += message->data;
  }
  return {sizes, bytes};
}

// Gives the same bytes on every run: 7, 38, 69 and so on, wrapping from 255 at index 8 to 30 at
// index 9. As 31 is odd, each run of 256 bytes holds every byte value once, zero included, so a
// bridge that altered or stopped at some value would be caught.
std::string pattern_bytes(std::size_t count) {
  std::string bytes(count, '\0');
  for (std::size_t i = 0; i < count; ++i) bytes[i] = char((i * 31 + 7) % 256);
  return bytes;
}

TEST(Bridges, ScreenReachesTheStreamServerByteForByte) {
  FakeFrameServer app(loopback::kStreamPort);
  PairedDaemon daemon;
  ASSERT_TRUE(daemon.ready());
  auto phone = daemon.open("/ws/screen", daemon.elevate());
  ASSERT_TRUE(phone);
  auto connection = app.accept();
  ASSERT_TRUE(connection);

  // The daemon's own hello comes first: type 20, length 43, the access code.
  auto hello = connection->read_exact(48);
  ASSERT_TRUE(hello);
  // A frame is one type byte and a four-byte length, high byte first: 0x2b is 43, and 5 + 43 makes
  // the 48 bytes read. The explicit size 5 keeps the zero bytes, where a plain C string would end.
  EXPECT_EQ(hello->substr(0, 5), std::string("\x14\x00\x00\x00\x2b", 5));
  EXPECT_EQ(Json::parse(hello->substr(5))["code"], daemon.access_code());

  // Type 3 with length 5, ten bytes in all. The read below gets exactly these only because the
  // hello has already been taken off the connection.
  std::string input = std::string("\x03\x00\x00\x00\x05", 5) + "click";
  ASSERT_TRUE(phone->send_binary(input));
  EXPECT_EQ(connection->read_exact(input.size()), input);

  // Larger than the 262,144 bytes allowed in one message, so it needs at least two, for instance
  // 262,144 and 37,856. How the daemon cuts it beyond that is left open; only the cap and the
  // joined bytes are checked.
  std::string burst = pattern_bytes(300'000);
  ASSERT_TRUE(connection->write(burst));
  auto [sizes, received] = receive_bytes(*phone, burst.size());
  EXPECT_GE(sizes.size(), 2u);
  for (auto size : sizes) EXPECT_LE(size, 262'144u);
  EXPECT_EQ(received, burst);

  // The screen's limit is 2 MiB: a message just over the terminal's 1 MiB passes.
  std::string large = pattern_bytes(1'048'577);
  ASSERT_TRUE(phone->send_binary(large));
  EXPECT_EQ(connection->read_exact(large.size()), large);
  EXPECT_TRUE(daemon.process().wait_for_out("screen stream started for 'Test Phone'"));

  // The phone's close has to travel through the bridge: the stream server sees its connection end,
  // and the daemon logs the end of the stream.
  phone->close();
  EXPECT_TRUE(connection->wait_end());
  EXPECT_TRUE(daemon.process().wait_for_out("screen stream ended for 'Test Phone'"));
}

TEST(Bridges, TerminalDropsTextAndEndsOnAnOversizedMessage) {
  FakeFrameServer app(loopback::kTerminalPort);
  PairedDaemon daemon;
  ASSERT_TRUE(daemon.ready());
  auto phone = daemon.open("/ws/terminal", daemon.elevate());
  ASSERT_TRUE(phone);
  auto connection = app.accept();
  ASSERT_TRUE(connection);
  // Takes the daemon's hello off the connection, so that the next byte read can only be something
  // the phone sent.
  ASSERT_TRUE(connection->read_exact(48));

  // Messages of one WebSocket arrive in order, so if the first byte to reach the terminal is the
  // `k` sent last, neither the text nor the ping before it was passed on.
  ASSERT_TRUE(phone->send_text("text never reaches the terminal"));
  ASSERT_TRUE(phone->send_ping());
  ASSERT_TRUE(phone->send_binary("k"));
  EXPECT_EQ(connection->read_exact(1), "k");

  // One byte over the terminal's 1 MiB (1,048,576). The daemon ends both sides, the app's
  // connection and the phone's socket, and doesn't pass on a shortened message.
  ASSERT_TRUE(phone->send_binary(pattern_bytes(1'048'577)));
  EXPECT_TRUE(connection->wait_end());
  EXPECT_TRUE(phone->wait_ended(10s));
  EXPECT_TRUE(daemon.process().wait_for_out("terminal ended for 'Test Phone'"));
}

TEST(Bridges, PhoneGetsTheErrorFrameWhenTheAppIsDown) {
  // No frame server is started here, so nothing answers on either bridge's port. The phone's
  // WebSocket still opens, and the reason reaches it as a frame inside it.
  PairedDaemon daemon;
  ASSERT_TRUE(daemon.ready());
  for (const char* route : {"/ws/screen", "/ws/terminal"}) {
    auto phone = daemon.open(route, daemon.elevate());
    ASSERT_TRUE(phone);
    auto frame = phone->next(10s);
    ASSERT_TRUE(frame);
    EXPECT_TRUE(frame->binary);
    // The length field 0x48 is 72, and 5 + 72 makes 77. The 72 are the 14 characters of
    // {"message":""} and the 58 of the sentence.
    ASSERT_EQ(frame->data.size(), 77u) << route;
    EXPECT_EQ(frame->data.substr(0, 5), std::string("\x07\x00\x00\x00\x48", 5));
    EXPECT_EQ(Json::parse(frame->data.substr(5))["message"],
              "Tavlo isn't running on the Mac. Open it from Applications.");
    auto ending = phone->wait_ended(10s);
    ASSERT_TRUE(ending);
    // A close message did arrive, but it carries no status code.
    EXPECT_TRUE(ending->close_received);
    EXPECT_EQ(ending->close_code, std::nullopt);
  }
  // Both sockets have ended by now, so a start logged by mistake would already have been printed.
  EXPECT_EQ(daemon.process().out().find("started for"), std::string::npos);

  auto status = daemon.phone_get("/api/screen/stream", daemon.elevate());
  EXPECT_EQ(status.status, 200u);
  EXPECT_EQ(status.body, R"({"available":false})");
}

TEST(Live, PushesSortedTopicsOnlyOnChangeAndLocksWithheldOnes) {
  PairedDaemon daemon;
  // The fake app is given the daemon's access code and gets its routes before the phone
  // subscribes, so the first round already finds these answers.
  FakeApp app(daemon.access_code());
  FakeReply capabilities;
  capabilities.body =
      R"({"terminal":{"backend":"tmux","available":["tmux","shell"]},"permissions":)"
      R"({"screenRecording":true,"accessibility":false},"monitors":2,"homeAssistant":false,)"
      R"("gameMode":false})";
  app.route("GET", "/internal/capabilities", capabilities);
  FakeReply displays;
  // The top-level `pointer` is missing from the `remote` topic expected below; only the display's
  // own `pointer` flag is kept.
  displays.body = R"({"pointer":{"x":5,"y":6},"displays":[{"id":1,"pointer":true}]})";
  app.route("GET", "/api/screen/displays", displays);
  FakeReply windows;
  windows.body = R"({"windows":[]})";
  app.route("GET", "/api/screen/windows", windows);
  FakeReply notifications;
  // `latest` comes before `items` here and after it in the topic the phone gets, which shows that
  // the daemon sorts the keys itself.
  notifications.body = R"({"latest":7,"items":[]})";
  app.route("GET", "/api/notifications", notifications);
  ASSERT_TRUE(daemon.ready());
  auto phone = daemon.open("/ws/live");
  ASSERT_TRUE(phone);
  // `nope` is no topic; it has to be passed over without costing the phone the other four.
  ASSERT_TRUE(phone->send_text(
      R"({"subscribe":["capabilities","remote","notifications","system","nope"]})"));

  std::map<std::string, Json> topics;
  // Takes topic messages until `wanted` (besides "system", which changes every round) came.
  auto take = [&](std::set<std::string> wanted) {
    // Starts from nothing, so a value left by an earlier call can't pass for a new one. A failed
    // ASSERT in here leaves only the lambda; the test goes on, and its checks then fail on the
    // absent topics.
    topics.clear();
    while (!wanted.empty()) {
      auto message = phone->next(10s);
      ASSERT_TRUE(message);
      if (!message->binary) continue;
      auto read = phone::read_live_message(message->data);
      ASSERT_TRUE(read);
      std::string topic = read->topic;
      // With exceptions off, bad JSON gives a discarded value, which the next line reports
      // together with its topic.
      auto value = Json::parse(read->payload, nullptr, false);
      ASSERT_FALSE(value.is_discarded()) << topic;
      EXPECT_TRUE(keys_sorted_everywhere(value)) << value.dump();
      topics[topic] = value;
      wanted.erase(topic);
    }
  };
  take({"capabilities", "remote", "notifications", "system"});
  EXPECT_EQ(topics["remote"].dump(), R"({"locked":true})");
  EXPECT_EQ(topics["notifications"].dump(), R"({"locked":true})");
  // The fake app's answer has no `macApp`; the daemon adds it on finding the app there.
  EXPECT_EQ(topics["capabilities"]["macApp"], true);
  EXPECT_EQ(topics["capabilities"]["terminal"]["backend"], "tmux");
  EXPECT_FALSE(topics["capabilities"].contains("tailscale"));
  EXPECT_TRUE(topics["system"].contains("uptime"));

  // A live elevation unlocks the withheld topics at once.
  ASSERT_TRUE(phone->send_text(Json{{"elevation", daemon.elevate()}}.dump()));
  take({"remote", "notifications"});
  EXPECT_EQ(topics["remote"].dump(),
            R"({"apps":{"apps":[]},"displays":{"displays":[{"id":1,"pointer":true}]},)"
            R"("windows":{"windows":[]}})");
  EXPECT_EQ(topics["notifications"].dump(), R"({"items":[],"latest":7})");

  // Without "system" nothing changes any more: the withheld topics stay as they were sent, and
  // the channel carries heartbeats only.
  ASSERT_TRUE(phone->send_text(R"({"subscribe":["capabilities","remote","notifications"]})"));
  // A `system` message may already be on its way when the new subscription is sent, so those are
  // skipped by the `s` in their second byte. A repeat of one of the three remaining topics starts
  // with another letter, leaves the loop as a binary message and fails the next check.
  std::optional<WsClient::Message> message;
  do {
    message = phone->next(10s);
    ASSERT_TRUE(message);
  } while (message->binary && message->data[1] == 's');
  EXPECT_FALSE(message->binary);
  EXPECT_EQ(message->data, "hb");
  // The second heartbeat has to be the very next message, within six seconds, which shows that no
  // unchanged topic was sent between the two.
  auto again = phone->next(6s);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->binary);
  EXPECT_EQ(again->data, "hb");
}

TEST(Capabilities, DegradeWithoutTheAppAndAddTailscaleOnTheLoopback) {
  PairedDaemon daemon;
  ASSERT_TRUE(daemon.ready());
  auto phone = daemon.phone_get("/api/capabilities");
  ASSERT_EQ(phone.status, 200u);
  auto document = Json::parse(phone.body);
  // With no app to ask, the daemon still answers 200 and gives null for what only the app knows,
  // the monitors and the permissions.
  EXPECT_EQ(document["macApp"], false);
  EXPECT_TRUE(document["monitors"].is_null());
  EXPECT_TRUE(document["permissions"].is_null());
  // Only the last entry is checked, because what comes before `shell` can depend on the machine
  // running the test.
  EXPECT_EQ(document["terminal"]["available"].back(), "shell");
  EXPECT_FALSE(document.contains("tailscale"));
  EXPECT_EQ(phone.header("cache-control"), "no-store");

  auto local = daemon.local("GET", "/local/capabilities");
  ASSERT_EQ(local.status, 200u);
  auto with_tailscale = Json::parse(local.body);
  // ordered_json keeps the order of the reply, so the first and last members can be checked:
  // `tailscale` comes after everything else.
  EXPECT_EQ(with_tailscale.items().begin().key(), "macApp");
  EXPECT_EQ((--with_tailscale.end()).key(), "tailscale");
  EXPECT_EQ(with_tailscale["tailscale"].dump(), R"({"running":false,"name":null,"ips":[]})");
}

// A bundle T.app holding a copy of the daemon and, as its app, a copy of `sleep`, so that the
// app's process runs the bundle's Contents/MacOS/Tavlo.
class Bundle {
 public:
  Bundle() {
    fs::path macos = fs::path(folder_.path()) / "T.app/Contents/MacOS";
    fs::create_directories(macos);
    fs::copy_file(tavlod_path(), macos / "tavlod");
    fs::copy_file("/bin/sleep", macos / "Tavlo");
    // The same binary under the same file name but outside T.app, so only its path tells it from
    // the bundle's app.
    fs::copy_file("/bin/sleep", fs::path(folder_.path()) / "Tavlo");
  }

  std::string bundle() const { return folder_.path() + "/T.app"; }
  std::string daemon() const { return bundle() + "/Contents/MacOS/tavlod"; }
  std::string app() const { return bundle() + "/Contents/MacOS/Tavlo"; }
  std::string stray_app() const { return folder_.path() + "/Tavlo"; }

 private:
  TempDir folder_;
};

std::string pid_body(long long pid) {
  return R"({"pid":)" + std::to_string(pid) + "}";
}

// Waits until the child runs `program` (right after the fork it still runs the test).
bool wait_exec(const Process& child, const std::string& program) {
  // The link gives the resolved path of the running program, so `program` has to be named without
  // symbolic links in it. A link that can't be read gives an empty path, which doesn't match, and
  // the wait goes on.
  std::string link = "/proc/" + std::to_string(child.pid()) + "/exe";
  return eventually(
      [&] {
        std::error_code ec;
        return fs::read_symlink(link, ec) == program;
      },
      5s);
}

TEST(AppPresence, TheBundlesAppIsWatchedAndReopenedWhenItDies) {
  Bundle bundle;
  // The daemon runs from inside T.app, and the app it accepts and later reopens is the Tavlo of
  // that same bundle.
  PairedDaemon daemon({}, bundle.daemon());
  ASSERT_TRUE(daemon.ready());
  EXPECT_EQ(Json::parse(daemon.local("GET", "/local/status").body)["appPid"], nullptr);

  Process app(bundle.app(), {"600"}, {});
  Process stray(bundle.stray_app(), {"600"}, {});
  // A hello sent between the fork and the exec would name a process that still runs the test
  // program, and the daemon would refuse it.
  ASSERT_TRUE(wait_exec(app, bundle.app()));
  ASSERT_TRUE(wait_exec(stray, bundle.stray_app()));
  auto refused = daemon.local("POST", "/local/app/hello", pid_body(stray.pid()));
  EXPECT_EQ(refused.body, R"({"watching":false})");
  auto hello = daemon.local("POST", "/local/app/hello", pid_body(app.pid()));
  EXPECT_EQ(hello.body, R"({"watching":true})");
  // Covers an empty body, text that isn't JSON, zero, a negative number, a fraction, a string, and
  // 2^64 - 1, which would turn into -1 in a signed 64-bit integer. The status read afterwards
  // shows that none of them disturbed the watch already running.
  for (const char* body : {"", "not json", R"({"pid":0})", R"({"pid":-5})", R"({"pid":12.5})",
                           R"({"pid":"1"})", R"({"pid":18446744073709551615})"}) {
    EXPECT_EQ(daemon.local("POST", "/local/app/hello", body).body, R"({"watching":false})") << body;
  }
  auto status = Json::parse(daemon.local("GET", "/local/status").body);
  EXPECT_EQ(status["appPid"], app.pid());
  EXPECT_EQ(status["version"], "1.0.0");
  EXPECT_EQ(status["keepAwake"], false);
  EXPECT_EQ(status["devices"].dump(),
            R"([{"id":"a1b2c3d4e5f60718","name":"Test Phone","created":1700000000,)"
            R"("lastSeen":1700000000,"kind":"iphone","shell":true}])");

  // A goodbye for another process changes nothing.
  EXPECT_EQ(daemon.local("POST", "/local/app/goodbye", pid_body(stray.pid())).body,
            R"({"ok":true})");
  EXPECT_EQ(Json::parse(daemon.local("GET", "/local/status").body)["appPid"], app.pid());

  app.kill();
  // Collects the killed child, so it doesn't stay behind as a zombie that still has a pid.
  app.wait_exit();
  EXPECT_TRUE(daemon.process().wait_for_out("Tavlo ended without quitting (pid " +
                                            std::to_string(app.pid()) + "); reopening it"));
  EXPECT_EQ(Json::parse(daemon.local("GET", "/local/status").body)["appPid"], nullptr);

  // The bundle's Tavlo (here `sleep`, which fails at once without arguments, as an app with no
  // display to show on does) was started, and how it ended is said.
  EXPECT_TRUE(daemon.process().wait_for_out("couldn't reopen Tavlo: " + bundle.app() +
                                            " ended as it started (exit status 1)"));

  // The next ending is handled as the first was.
  Process again(bundle.app(), {"600"}, {});
  ASSERT_TRUE(wait_exec(again, bundle.app()));
  EXPECT_EQ(daemon.local("POST", "/local/app/hello", pid_body(again.pid())).body,
            R"({"watching":true})");
  again.kill();
  again.wait_exit();
  // The pid in the text tells this ending from the first one, whose message is already in the
  // output.
  EXPECT_TRUE(
      daemon.process().wait_for_out("(pid " + std::to_string(again.pid()) + "); reopening it"));
}

TEST(AppPresence, AGoodbyeEndsTheWatchAndAnAppThatCannotStartIsReportedWithItsReason) {
  Bundle bundle;
  PairedDaemon daemon({}, bundle.daemon());
  ASSERT_TRUE(daemon.ready());

  Process quitting(bundle.app(), {"600"}, {});
  ASSERT_TRUE(wait_exec(quitting, bundle.app()));
  EXPECT_EQ(daemon.local("POST", "/local/app/hello", pid_body(quitting.pid())).body,
            R"({"watching":true})");
  EXPECT_EQ(daemon.local("POST", "/local/app/goodbye", pid_body(quitting.pid())).body,
            R"({"ok":true})");
  EXPECT_EQ(Json::parse(daemon.local("GET", "/local/status").body)["appPid"], nullptr);
  // Killed only after the goodbye was taken, so to the daemon this is an app that has quit, and
  // its end must not be reported.
  quitting.kill();
  quitting.wait_exit();

  Process crashing(bundle.app(), {"600"}, {});
  ASSERT_TRUE(wait_exec(crashing, bundle.app()));
  EXPECT_EQ(daemon.local("POST", "/local/app/hello", pid_body(crashing.pid())).body,
            R"({"watching":true})");
  // The bundle's app can no longer be started: the failure says why.
  fs::permissions(bundle.app(), fs::perms::owner_read | fs::perms::owner_write);
  // The process was started before the permissions changed, so it ran on; only the daemon's
  // attempt to start the file again is refused.
  crashing.kill();
  crashing.wait_exit();
  EXPECT_TRUE(daemon.process().wait_for_out("couldn't reopen Tavlo: " + bundle.app() +
                                            ": Permission denied"));
  // Checked last on purpose: the daemon has by now handled a later death, so a report about the
  // earlier process would have had its time to appear.
  EXPECT_EQ(daemon.process().out().find("pid " + std::to_string(quitting.pid())),
            std::string::npos);
}

TEST(Devices, ListsRevokesAndSwitchesTerminalAccess) {
  PairedDaemon daemon;
  ASSERT_TRUE(daemon.ready());
  auto shell = daemon.local("POST", "/local/device-shell",
                            std::string(R"({"id":")") + kDeviceId + R"(","on":false})");
  EXPECT_EQ(shell.status, 200u);
  EXPECT_EQ(shell.body, R"({"ok":true})");
  EXPECT_EQ(Json::parse(daemon.local("GET", "/local/status").body)["devices"][0]["shell"], false);

  struct Case {
    const char* target;
    const char* body;
    unsigned status;
    const char* reply;
  };
  // The first case names an unknown device as well, yet gets 400: the body's form is checked
  // before the device is looked up. `on` has to be a real boolean; the string "true" isn't
  // converted.
  for (auto [target, body, status, reply] : {
           Case{"/local/device-shell", R"({"id":"x","on":"true"})", 400,
                R"({"error":"id and on required"})"},
           Case{"/local/device-shell", R"({"id":"x","on":true})", 404,
                R"({"error":"no such device"})"},
           Case{"/local/device-revoke", "not json", 400, R"({"error":"id required"})"},
           Case{"/local/device-revoke", R"({"id":"unknown"})", 404,
                R"({"error":"no such device"})"},
       }) {
    auto reply_got = daemon.local("POST", target, body);
    EXPECT_EQ(reply_got.status, status) << target << " " << body;
    EXPECT_EQ(reply_got.body, reply) << target << " " << body;
  }

  auto revoked =
      daemon.local("POST", "/local/device-revoke", std::string(R"({"id":")") + kDeviceId + R"("})");
  EXPECT_EQ(revoked.body, R"({"ok":true})");
  EXPECT_TRUE(daemon.process().wait_for_out(std::string("revoked device ") + kDeviceId));
  EXPECT_EQ(Json::parse(daemon.local("GET", "/local/status").body)["devices"].dump(), "[]");
}

TEST(Devices, APhoneListsThePairedDevicesAndCanRevokeItself) {
  PairedDaemon daemon;
  ASSERT_TRUE(daemon.ready());
  auto listed = daemon.phone_get("/api/devices");
  ASSERT_EQ(listed.status, 200u);
  auto body = Json::parse(listed.body);
  ASSERT_EQ(body["devices"].size(), 1u);
  // This very request has moved lastSeen on.
  EXPECT_GT(body["devices"][0]["lastSeen"].get<int64_t>(), 1700000000);
  // The time of the request can't be known beforehand, so it is set to a fixed value and the rest
  // of the entry can be compared as text. The phone's list has `current` where the local one has
  // `shell`.
  body["devices"][0]["lastSeen"] = 0;
  EXPECT_EQ(body["devices"].dump(),
            R"([{"id":"a1b2c3d4e5f60718","name":"Test Phone","created":1700000000,)"
            R"("lastSeen":0,"kind":"iphone","current":true}])");
  EXPECT_EQ(body["pin"], Json::parse(daemon.phone_get("/api/status").body)["pin"]);

  auto client = HttpsClient::connect_tls(loopback::kDefaultPhonePort);
  ASSERT_TRUE(client);
  phone::HeaderList headers{{"authorization", std::string("Bearer ") + kToken},
                            {"x-elevation", daemon.elevate()}};
  // The unknown id goes first, while the token still works; once the phone has revoked itself, its
  // requests get 401.
  auto unknown = (*client)->request("DELETE", "/api/devices/nobody", headers);
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->status, 404u);
  EXPECT_EQ(unknown->body, R"({"error":"no such device"})");
  auto revoked = (*client)->request("DELETE", std::string("/api/devices/") + kDeviceId, headers);
  ASSERT_TRUE(revoked);
  EXPECT_EQ(revoked->body, R"({"ok":true})");
  EXPECT_EQ(daemon.phone_get("/api/devices").status, 401u);
}

TEST(Devices, RevokingClosesThePhonesSockets) {
  FakeFrameServer terminal_app(loopback::kTerminalPort);
  FakeFrameServer screen_app(loopback::kStreamPort);
  PairedDaemon daemon;
  ASSERT_TRUE(daemon.ready());
  // One grant opens both bridges; it isn't used up by the first.
  std::string elevation = daemon.elevate();
  auto live = daemon.open("/ws/live");
  auto terminal = daemon.open("/ws/terminal", elevation);
  auto screen = daemon.open("/ws/screen", elevation);
  ASSERT_TRUE(live && terminal && screen);
  auto terminal_connection = terminal_app.accept();
  auto screen_connection = screen_app.accept();
  ASSERT_TRUE(terminal_connection && screen_connection);
  // Takes each bridge's hello off, so that the later read of `still here` starts at the phone's
  // own bytes.
  ASSERT_TRUE(terminal_connection->read_exact(48));
  ASSERT_TRUE(screen_connection->read_exact(48));

  // Terminal & Files off: the running terminal ends, the rest goes on.
  std::string device = std::string(R"({"id":")") + kDeviceId + R"(")";
  // `device` is left without its closing brace, so that it can be completed here with `on` and
  // further down, for the revoke, with the brace alone.
  EXPECT_EQ(daemon.local("POST", "/local/device-shell", device + R"(,"on":false})").body,
            R"({"ok":true})");
  EXPECT_TRUE(terminal->wait_ended(10s));
  EXPECT_TRUE(terminal_connection->wait_end());
  ASSERT_TRUE(screen->send_binary("still here"));
  EXPECT_EQ(screen_connection->read_exact(10), "still here");
  // Nothing ending within half a second is what passes here: losing terminal access must not close
  // the live channel.
  EXPECT_FALSE(live->wait_ended(500ms));

  // Revoking goes further than the switch: it closes the sockets that were left open, and the
  // token is refused from then on.
  EXPECT_EQ(daemon.local("POST", "/local/device-revoke", device + "}").body, R"({"ok":true})");
  EXPECT_TRUE(screen->wait_ended(10s));
  EXPECT_TRUE(live->wait_ended(10s));
  EXPECT_TRUE(screen_connection->wait_end());
  EXPECT_EQ(daemon.phone_get("/api/status").status, 401u);
}

TEST(Status, HealthStatusAndSystemAnswer) {
  PairedDaemon daemon;
  ASSERT_TRUE(daemon.ready());
  auto status = daemon.phone_get("/api/status");
  ASSERT_EQ(status.status, 200u);
  auto body = Json::parse(status.body);
  std::vector<std::string> keys;
  for (const auto& [key, value] : body.items()) keys.push_back(key);
  // Json keeps the reply's order, so this checks the order of the keys as well as their names.
  EXPECT_EQ(keys, (std::vector<std::string>{"ok", "version", "macApp", "sensors", "pin"}));
  EXPECT_EQ(body["macApp"], false);
  EXPECT_TRUE(std::regex_match(body["pin"].get<std::string>(), std::regex("[0-9a-f]{64}")));

  auto system = Json::parse(daemon.phone_get("/api/system").body);
  keys.clear();
  for (const auto& [key, value] : system.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "kind", "model", "cpu", "memory", "gpu", "net",
                                            "disk", "uptime", "thermal", "keepAwake", "interval",
                                            "history", "trend", "sensors"}));
  EXPECT_EQ(system["interval"], 2);
  EXPECT_EQ(system["thermal"], "nominal");
  EXPECT_GT(system["uptime"].get<uint64_t>(), 0u);
}

}  // namespace
}  // namespace tavlo::e2e
