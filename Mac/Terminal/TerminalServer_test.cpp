#include "Mac/Terminal/TerminalServer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <filesystem>
#include <mutex>
#include <regex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "Mac/Terminal/Backends/testing/FakeVaz.h"
#include "Mac/Terminal/Backends/testing/PrivateTmux.h"
#include "Mac/Terminal/Backends/testing/Snapshots.h"
#include "Mac/Terminal/TerminalProtocol.h"
#include "common/encoding.h"
#include "platform/defaults/defaults.h"
#include "tests/phone/terminal_client.h"
#include "tests/support/raw_http.h"
#include "tests/support/temp_home.h"
#include "tests/support/wait.h"

namespace tavlo {
namespace {

using json = nlohmann::json;
using phone::TerminalClient;
using namespace std::chrono_literals;

constexpr const char* kCode = "0123456789abcdefghijklmnopqrstuv";

constexpr uint8_t type(TermMessage message) {
  return static_cast<uint8_t>(message);
}

// A real server on 127.0.0.1:8782 (each test runs in a network namespace of its own) with the
// user's login shell, in a home folder of its own.
class TerminalServerTest : public ::testing::Test {
 protected:
  // The local shell unless a test says otherwise, whatever else this machine has.
  explicit TerminalServerTest(const char* backend = "shell") : backend_(backend) {}

  void SetUp() override {
    ASSERT_TRUE(
        platform::Defaults::standard().set("terminal.backend", platform::Plist::string(backend_)));
    server_ =
        std::make_unique<TerminalServer>(TerminalServer::Options{loopback::kTerminalPort, [this] {
                                                                   std::lock_guard lock(mutex_);
                                                                   return code_;
                                                                 }});
    server_->setOnChange([this](int attached) {
      std::lock_guard lock(mutex_);
      counts_.push_back(attached);
    });
    server_->start();
  }

  void TearDown() override { server_.reset(); }

  TerminalClient connect() {
    auto client = TerminalClient::connect(loopback::kTerminalPort);
    if (!client.ok()) ADD_FAILURE() << client.error().message;
    return std::move(client).value();
  }

  TerminalClient admitted() {
    TerminalClient client = connect();
    EXPECT_TRUE(client.authenticate(kCode));
    return client;
  }

  // Sends a type 30 and returns the type 31 that answers it (null when none came).
  json open(TerminalClient& client, const json& request = json::object()) {
    client.sendJSON(type(TermMessage::open), request);
    auto opened = client.nextOfType(type(TermMessage::opened));
    return opened ? json::parse(opened->payload) : json();
  }

  json list(TerminalClient& client) {
    client.send(type(TermMessage::list), "");
    auto reply = client.nextOfType(type(TermMessage::sessionList));
    return reply ? json::parse(reply->payload) : json();
  }

  // The next frame must be a type 7 with `code`, and then the connection must end.
  void expectErrorAndEnd(TerminalClient& client, const char* code) {
    auto error = client.nextOfType(type(TermMessage::error));
    ASSERT_TRUE(error) << "no type 7 " << code;
    EXPECT_EQ(json::parse(error->payload)["code"], code);
    EXPECT_TRUE(client.waitForEnd());
  }

  // Waits until a terminal has been attached and, later, every terminal let go: how a test knows
  // that the server has taken in the end of a connection it closed.
  bool waitUntilAllLetGo() {
    return testing::eventually(
        [&] {
          std::lock_guard lock(mutex_);
          auto attached = std::find(counts_.begin(), counts_.end(), 1);
          return attached != counts_.end() &&
                 std::find(attached, counts_.end(), 0) != counts_.end();
        },
        10s);
  }

  // Waits until the last count told to onChange is `attached`.
  bool waitForAttached(int attached) {
    return testing::eventually(
        [&] {
          std::lock_guard lock(mutex_);
          return !counts_.empty() && counts_.back() == attached;
        },
        10s);
  }

  void setCode(std::string code) {
    std::lock_guard lock(mutex_);
    code_ = std::move(code);
  }

  const char* backend_;
  testing::TempHome temp_{/*withLogs=*/false};
  const std::filesystem::path home_ = temp_.path();
  std::unique_ptr<TerminalServer> server_;
  std::mutex mutex_;
  std::string code_ = kCode;
  std::vector<int> counts_;
};

TEST_F(TerminalServerTest, OpensALoginShellAndRunsCommands) {
  TerminalClient client = admitted();
  json opened = open(client, {{"cols", 100}, {"rows", 30}, {"cwd", "/tmp"}});
  ASSERT_TRUE(opened.is_object());
  std::string id = opened["session"];
  EXPECT_EQ(id.size(), 8u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(opened["reattached"], false);
  EXPECT_EQ(opened["answers"], true);

  client.send(type(TermMessage::input), "echo hi; stty size; pwd\n");
  // The commands' own lines, not the echo of what was typed.
  EXPECT_TRUE(client.waitForOutput("hi\r\n30 100\r\n")) << client.output();
  // A local shell starts in the home folder whatever folder the phone asked for.
  EXPECT_TRUE(client.waitForOutput(home_.string() + "\r")) << client.output();

  client.sendJSON(type(TermMessage::resize), {{"cols", "wide"}, {"rows", 40}});
  client.clearOutput();
  client.send(type(TermMessage::input), "stty size\n");
  EXPECT_TRUE(client.waitForOutput("40 80")) << client.output();
}

TEST_F(TerminalServerTest, TheShellHoldsNoDescriptorOfTheApp) {
  // A listening socket and a file of ours without close-on-exec, as a careless library could
  // leave them.
  int listening = testing::listenLoopbackInheritable();
  ASSERT_GE(listening, 0);
  int file = ::open("/dev/null", O_RDONLY);

  TerminalClient client = admitted();
  ASSERT_TRUE(open(client).is_object());
  // The shell's own descriptors, apart from the terminal it runs on.
  client.send(type(TermMessage::input),
              "echo \"held-$(ls -l /proc/$$/fd | grep -c -e socket: -e /dev/null)\"\n");
  EXPECT_TRUE(client.waitForOutput("held-0\r")) << client.output();
  ::close(listening);
  ::close(file);
}

TEST_F(TerminalServerTest, ReattachReplaysTheScrollback) {
  std::string id;
  {
    TerminalClient first = admitted();
    id = open(first).value("session", "");
    ASSERT_FALSE(id.empty());
    ASSERT_TRUE(waitForAttached(1));
    first.send(type(TermMessage::input), "echo mark-$((6*7))\n");
    ASSERT_TRUE(first.waitForOutput("mark-42\r"));
  }
  // The phone went away: the terminal lives on, detached.
  ASSERT_TRUE(waitForAttached(0));

  TerminalClient second = admitted();
  json sessions = list(second)["sessions"];
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0]["id"], id);
  EXPECT_EQ(sessions[0]["attached"], false);
  EXPECT_EQ(sessions[0]["cwd"], "~");
  EXPECT_EQ(sessions[0]["title"], "bash");
  EXPECT_TRUE(sessions[0]["created"].is_number_float());

  second.sendJSON(type(TermMessage::open), {{"session", id}});
  auto opened = second.next();
  ASSERT_TRUE(opened);
  ASSERT_EQ(opened->type, type(TermMessage::opened));
  EXPECT_EQ(json::parse(opened->payload),
            json({{"session", id}, {"reattached", true}, {"answers", true}}));
  auto replay = second.next();
  ASSERT_TRUE(replay);
  ASSERT_EQ(replay->type, type(TermMessage::replay));
  EXPECT_NE(replay->payload.find("mark-42\r"), std::string::npos);
  EXPECT_TRUE(waitForAttached(1));

  second.send(type(TermMessage::input), "echo again-$((6*7))\n");
  EXPECT_TRUE(second.waitForOutput("again-42\r"));
}

TEST_F(TerminalServerTest, AnotherConnectionTakesTheTerminalOver) {
  TerminalClient first = admitted();
  std::string id = open(first).value("session", "");
  ASSERT_FALSE(id.empty());

  TerminalClient second = admitted();
  json opened = open(second, {{"session", id}});
  EXPECT_EQ(opened["reattached"], true);
  expectErrorAndEnd(first, "taken");

  second.send(type(TermMessage::input), "echo mine-$((1+1))\n");
  EXPECT_TRUE(second.waitForOutput("mine-2\r"));
}

TEST_F(TerminalServerTest, ShellExitIsReportedAndTheTerminalLeaves) {
  TerminalClient client = admitted();
  ASSERT_TRUE(open(client).is_object());
  client.send(type(TermMessage::input), "exit 3\n");
  auto exited = client.nextOfType(type(TermMessage::exited));
  ASSERT_TRUE(exited);
  EXPECT_EQ(json::parse(exited->payload), json({{"code", 3}}));
  EXPECT_TRUE(client.waitForEnd());

  TerminalClient other = admitted();
  EXPECT_EQ(list(other), json({{"vaz", false}, {"backend", "shell"}, {"sessions", json::array()}}));
}

TEST_F(TerminalServerTest, CloseEndsTheTerminal) {
  TerminalClient client = admitted();
  std::string id = open(client).value("session", "");
  ASSERT_FALSE(id.empty());
  // A shell still starting up may not yet act on SIGHUP (it then ends by SIGKILL later).
  client.send(type(TermMessage::input), "echo re''ady\n");
  ASSERT_TRUE(client.waitForOutput("ready\r"));
  // Without a session, or for an id nobody knows, a close does nothing.
  client.sendJSON(type(TermMessage::close), json::object());
  client.sendJSON(type(TermMessage::close), {{"session", "ffffffff"}});
  client.sendJSON(type(TermMessage::close), {{"session", id}, {"window", "w1"}});
  auto exited = client.nextOfType(type(TermMessage::exited));
  ASSERT_TRUE(exited);
  // The shell ends on SIGHUP.
  EXPECT_EQ(json::parse(exited->payload), json({{"code", 128 + SIGHUP}}));
  EXPECT_TRUE(client.waitForEnd());

  // A Vaz terminal from an earlier list, closed while the Mac runs local shells: the end is still
  // reported on the asking connection, which then closes.
  TerminalClient other = admitted();
  other.sendJSON(type(TermMessage::close), {{"session", "block:7"}});
  EXPECT_TRUE(other.nextOfType(type(TermMessage::exited)));
  EXPECT_TRUE(other.waitForEnd());
}

TEST(TerminalServerStart, APortInUseIsLoggedAndNotRetried) {
  // Another program holds the port.
  TerminalServer holder({loopback::kTerminalPort, [] { return std::string(kCode); }});
  holder.start();
  ::testing::internal::CaptureStderr();
  {
    TerminalServer server({loopback::kTerminalPort, [] { return std::string(kCode); }});
    server.start();
  }
  std::string logged = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(logged.find("terminal server couldn't start: "), std::string::npos) << logged;
  EXPECT_EQ(logged.find("retrying"), std::string::npos) << logged;
}

TEST_F(TerminalServerTest, NinthTerminalIsRefused) {
  TerminalClient client = admitted();
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < TerminalServer::kMaxSessions; ++i) {
    ids.push_back(open(client).value("session", ""));
    ASSERT_FALSE(ids.back().empty()) << "terminal " << i + 1;
  }
  TerminalClient refused = admitted();
  refused.sendJSON(type(TermMessage::open), json::object());
  expectErrorAndEnd(refused, "open");

  // Attaching to one of the eight is never refused.
  TerminalClient attaching = admitted();
  EXPECT_EQ(open(attaching, {{"session", ids.front()}})["reattached"], true);

  // The list is oldest first.
  json sessions = list(attaching)["sessions"];
  ASSERT_EQ(sessions.size(), ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(sessions[i]["id"], ids[i]);
}

TEST_F(TerminalServerTest, PauseDetachesEveryAttachedConnection) {
  TerminalClient attached = admitted();
  std::string id = open(attached).value("session", "");
  ASSERT_FALSE(id.empty());
  TerminalClient idle = admitted();
  ASSERT_TRUE(list(idle).is_object());

  server_->setPaused(true);
  expectErrorAndEnd(attached, "paused");
  EXPECT_TRUE(waitForAttached(0));
  // A connection without a terminal stays and can still list; the terminal lives on.
  json sessions = list(idle)["sessions"];
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0]["attached"], false);
  // While paused nothing opens, not even a live terminal.
  idle.sendJSON(type(TermMessage::open), {{"session", id}});
  expectErrorAndEnd(idle, "paused");

  server_->setPaused(false);
  TerminalClient back = admitted();
  EXPECT_EQ(open(back, {{"session", id}})["reattached"], true);
}

TEST_F(TerminalServerTest, ATerminalThatStopsReadingStallsNoOther) {
  TerminalClient stalled = admitted();
  ASSERT_TRUE(open(stalled).is_object());
  stalled.send(type(TermMessage::input), "stty raw -echo; echo st''alled; exec sleep 1000\n");
  ASSERT_TRUE(stalled.waitForOutput("stalled"));
  // Far more input than the terminal takes or the server queues for it.
  std::string chunk(512 * 1024, 'x');
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(stalled.send(type(TermMessage::input), chunk));

  TerminalClient other = admitted();
  ASSERT_TRUE(open(other).is_object());
  other.send(type(TermMessage::input), "echo fr''ee\n");
  EXPECT_TRUE(other.waitForOutput("free\r"));
  // The stalled terminal's own connection is still served.
  EXPECT_TRUE(list(stalled).is_object());
}

TEST_F(TerminalServerTest, ASecondOpenLeavesTheEarlierTerminal) {
  TerminalClient client = admitted();
  std::string first = open(client).value("session", "");
  ASSERT_FALSE(first.empty());
  client.send(type(TermMessage::input), "while :; do echo tick; sleep 0.05; done\n");
  ASSERT_TRUE(client.waitForOutput("tick\r"));

  std::string second = open(client).value("session", "");
  ASSERT_FALSE(second.empty());
  client.clearOutput();
  client.send(type(TermMessage::input), "echo two; sleep 0.5; echo two-$((2+2))\n");
  ASSERT_TRUE(client.waitForOutput("two-4\r"));
  EXPECT_EQ(client.output().find("tick"), std::string::npos) << client.output();

  // Both terminals are listed, and only the second is attached.
  json sessions = list(client)["sessions"];
  ASSERT_EQ(sessions.size(), 2u) << sessions;
  for (const json& entry : sessions) EXPECT_EQ(entry["attached"], entry["id"] == second) << entry;
}

TEST_F(TerminalServerTest, NoAdmissionWithoutTheCode) {
  struct Case {
    const char* name;
    uint8_t type;
    std::string payload;
  };
  for (const Case& c : {
           Case{"open first", type(TermMessage::open), "{}"},
           Case{"list first", type(TermMessage::list), ""},
           Case{"empty code", kFrameTypeHello, R"({"code":""})"},
           Case{"wrong code", kFrameTypeHello, R"({"code":"0123456789abcdefghijklmnopqrstuw"})"},
           Case{"code not a string", kFrameTypeHello, R"({"code":5})"},
           Case{"no code", kFrameTypeHello, "{}"},
           Case{"not json", kFrameTypeHello, "code"},
       }) {
    TerminalClient client = connect();
    client.send(c.type, c.payload);
    client.send(type(TermMessage::list), "");
    EXPECT_TRUE(client.waitForEnd()) << c.name;
    EXPECT_FALSE(client.next(0ms)) << c.name << ": answered before admission";
  }

  // Admission itself is not answered; what follows it is.
  TerminalClient client = admitted();
  client.send(type(TermMessage::list), "");
  auto first = client.next();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->type, type(TermMessage::sessionList));

  // Without a code of its own, the server admits nobody.
  setCode("");
  TerminalClient none = connect();
  none.sendJSON(kFrameTypeHello, {{"code", ""}});
  none.send(type(TermMessage::list), "");
  EXPECT_TRUE(none.waitForEnd());
  EXPECT_FALSE(none.next(0ms));
}

TEST_F(TerminalServerTest, OversizedFramesCloseTheConnection) {
  auto header = [](uint8_t frameType, uint32_t length) {
    return std::string{char(frameType), char(length >> 24), char(length >> 16), char(length >> 8),
                       char(length)};
  };
  // Before admission: a header alone is enough, the payload is never waited for.
  TerminalClient early = connect();
  early.sendBytes(header(kFrameTypeHello, 64 * 1024 + 1));
  EXPECT_TRUE(early.waitForEnd());

  TerminalClient late = admitted();
  late.sendBytes(header(type(TermMessage::input), 100'000'000));
  EXPECT_TRUE(late.waitForEnd());

  // Large frames within the limit still pass.
  TerminalClient fine = admitted();
  ASSERT_TRUE(fine.send(type(TermMessage::input), std::string(900 * 1024, 'y')));
  EXPECT_TRUE(list(fine).is_object());
}

TEST_F(TerminalServerTest, FramesAreReassembledAndIgnoredTypesSkipped) {
  TerminalClient client = connect();
  std::string bytes = *encode_frame(kFrameTypeHello, json({{"code", kCode}}).dump()) +
                      *encode_frame(type(TermMessage::list), "");
  // Split into single bytes ...
  for (char byte : bytes) ASSERT_TRUE(client.sendBytes(std::string(1, byte)));
  // ... then many frames in one write: a second auth, types the app only sends, unknown types,
  // input and resize without a terminal, and a list between them.
  std::string batch;
  for (uint8_t ignored : {uint8_t(20), uint8_t(31), uint8_t(32), uint8_t(35), uint8_t(37),
                          uint8_t(40), uint8_t(99), uint8_t(7), uint8_t(33), uint8_t(34)})
    batch += *encode_frame(ignored, ignored == 20 ? R"({"code":"other"})" : "{}");
  batch += *encode_frame(type(TermMessage::list), "ignored payload");
  ASSERT_TRUE(client.sendBytes(batch));

  for (int i = 0; i < 2; ++i) {
    auto reply = client.next();
    ASSERT_TRUE(reply) << "reply " << i;
    EXPECT_EQ(reply->type, type(TermMessage::sessionList));
  }
  EXPECT_FALSE(client.next(200ms));
  EXPECT_FALSE(client.ended());
}

// The tmux backend, with a tmux server of the test's own.
class TmuxTerminals : public TerminalServerTest {
 protected:
  TmuxTerminals() : TerminalServerTest("tmux") {
    std::filesystem::create_directories(temp_.logPath().parent_path());
  }

  static std::string window(const std::string& id) { return id.substr(5); }
  static std::string sessionOf(const std::string& window) {
    return testing::PrivateTmux::holding(window);
  }

  testing::PrivateTmux tmux_;
};

TEST_F(TmuxTerminals, OpenListReopenAndClose) {
  TerminalClient phone = admitted();
  json opened = open(phone, {{"cols", 90}, {"rows", 20}, {"cwd", "/tmp"}});
  ASSERT_TRUE(opened.is_object());
  std::string id = opened["session"];
  ASSERT_TRUE(std::regex_match(id, std::regex("tmux:@[0-9]+"))) << id;
  EXPECT_EQ(opened["reattached"], false);
  EXPECT_EQ(opened["answers"], true);
  // The window is in the phone's own session; the phone sees it through a viewer of its own.
  EXPECT_EQ(sessionOf(window(id)), "iPhone");
  ASSERT_TRUE(testing::eventually([&] {
    auto clients = testing::PrivateTmux::run({"list-clients", "-F", "#{client_session}"});
    return clients && clients->starts_with("tavlo-");
  }));

  phone.send(type(TermMessage::input), "echo \"tm\"ux; pwd\n");
  EXPECT_TRUE(phone.waitForOutput("tmux")) << phone.output();
  EXPECT_TRUE(phone.waitForOutput("/tmp")) << phone.output();

  // The list is the tmux catalog, the viewer hidden.
  json listed = list(phone);
  EXPECT_EQ(listed["vaz"], true);
  EXPECT_EQ(listed["backend"], "tmux");
  ASSERT_EQ(listed["sessions"].size(), 1u) << listed.dump();
  EXPECT_EQ(listed["sessions"][0]["label"], "iPhone");
  EXPECT_EQ(listed["sessions"][0]["activeWindow"], id);
  EXPECT_EQ(listed["sessions"][0]["windows"][0]["panes"][0]["cwd"], "/tmp");

  // A window the phone has not opened yet is reopened by its id from the list.
  auto other = testing::PrivateTmux::run(
      {"new-session", "-d", "-s", "work", "-c", temp_.path(), "-P", "-F", "#{window_id}"});
  ASSERT_TRUE(other);
  TerminalClient second = admitted();
  json reopened = open(second, {{"session", "tmux:" + *other}});
  EXPECT_EQ(reopened["session"], "tmux:" + *other);
  EXPECT_EQ(reopened["reattached"], true);
  EXPECT_EQ(sessionOf(*other), "work");
  json both = list(second);
  ASSERT_EQ(both["sessions"].size(), 2u) << both.dump();
  EXPECT_EQ(both["sessions"][1]["windows"][0]["panes"][0]["cwd"], "~");

  // Closing kills the window in tmux; its client ends and the phone hears the exit.
  phone.sendJSON(type(TermMessage::close), {{"session", id}});
  EXPECT_TRUE(phone.nextOfType(type(TermMessage::exited), 20s));
  EXPECT_TRUE(phone.waitForEnd(20s));
  EXPECT_EQ(sessionOf(window(id)), "");
  // The window of a closed viewer stays in its own session.
  second.sendJSON(type(TermMessage::close), {{"session", "tmux:@99999"}});
  EXPECT_EQ(sessionOf(*other), "work");
  // A window from the list that is not open here is closed in tmux, and only that one.
  auto unopened = testing::PrivateTmux::run(
      {"new-window", "-d", "-t", "work", "-c", temp_.path(), "-P", "-F", "#{window_id}"});
  ASSERT_TRUE(unopened);
  ASSERT_EQ(sessionOf(*unopened), "work");
  second.sendJSON(type(TermMessage::close), {{"session", "tmux:" + *unopened}});
  EXPECT_TRUE(testing::eventually([&] { return sessionOf(*unopened).empty(); }));
  EXPECT_EQ(sessionOf(*other), "work");
  EXPECT_FALSE(testing::PrivateTmux::run({"has-session", "-t", "=iPhone"}));
}

TEST_F(TmuxTerminals, AGoneWindowIsGoneAndNoViewerIsLeftBehind) {
  ASSERT_TRUE(testing::PrivateTmux::run({"new-session", "-d", "-s", "work"}));
  TerminalClient phone = admitted();
  phone.sendJSON(type(TermMessage::open), {{"session", "tmux:@4242"}});
  expectErrorAndEnd(phone, "gone");
  EXPECT_EQ(testing::PrivateTmux::run({"list-sessions", "-F", "#{session_name}"}), "work");
  EXPECT_NE(temp_.logText().find("terminal: tmux @4242 is gone, not reopening it"),
            std::string::npos);
}

TEST_F(TmuxTerminals, TheSessionOutlivesThePhoneAndReattachesWithItsOutput) {
  std::string id;
  {
    TerminalClient phone = admitted();
    id = open(phone, json::object())["session"];
    phone.send(type(TermMessage::input), "echo \"st\"ays\n");
    ASSERT_TRUE(phone.waitForOutput("stays"));
  }
  TerminalClient again = admitted();
  json reattached = open(again, {{"session", id}});
  EXPECT_EQ(reattached["reattached"], true);
  auto replay = again.nextOfType(type(TermMessage::replay));
  ASSERT_TRUE(replay);
  EXPECT_NE(replay->payload.find("stays"), std::string::npos);
}

// The Vaz backend: Vaz counts as installed (its server program is a fake that does nothing), and
// a fake Vaz server answers on its socket when the test starts one.
class VazTerminals : public TerminalServerTest {
 protected:
  VazTerminals() : TerminalServerTest("vaz") {
    std::filesystem::create_directories(temp_.logPath().parent_path());
    ::setenv("TAVLO_TOOLS_DIR", tools_.path().c_str(), 1);
    testing::writeText(tools_.path() + "/vaz", "#!/bin/sh\nexit 0\n");
    ::chmod((tools_.path() + "/vaz").c_str(), 0755);
  }
  ~VazTerminals() override { ::unsetenv("TAVLO_TOOLS_DIR"); }

  std::string socket() const {
    return home_.string() + "/Library/Application Support/vaz/server.sock";
  }

  testing::TempDir tools_;
};

TEST_F(VazTerminals, ListsVazsCatalogOrSaysWhyNot) {
  TerminalClient client = admitted();
  // Without Vaz's socket, the terminals of this Mac.
  json local = list(client);
  EXPECT_EQ(local, json({{"vaz", false}, {"sessions", json::array()}}));
  {
    testing::FakeVaz vaz(
        socket(), [](const std::string& method, const json&) -> std::optional<json> {
          if (method == "session.list")
            return json{{"payload", {{"sessions", {{{"session_id", "s1"}, {"label", "iPhone"}}}}}}};
          return json{{"payload", {{"view", {{"active_window_id", "w1"}}}}}};
        });
    EXPECT_EQ(list(client), json({{"vaz", true},
                                  {"backend", "vaz"},
                                  {"sessions",
                                   {{{"id", "s1"},
                                     {"label", "iPhone"},
                                     {"activeWindow", "w1"},
                                     {"windows", json::array()}}}}}));
  }
  // A socket that does not speak Vaz's protocol.
  testing::FakeVaz other(
      socket(), [](const std::string&, const json&) { return std::nullopt; }, "something.else");
  EXPECT_EQ(list(client), json({{"error", "Vaz isn't answering on the Mac."}}));
}

// Vaz's side of a block's life, as far as the app asks: sessions by id with their labels, the
// blocks in them, and what the data stream sends.
class VazBlocks : public VazTerminals {
 protected:
  // The screen the block shows when its stream opens, and live output that follows it at once.
  const std::vector<std::string> kPages = {
      "\x1b[1;32mme@mac\x1b[0m ~ % ls\r\n",
      "Desktop  \x1b[34mprojects\x1b[0m  notes.txt\r\nme@mac ~ % "};
  const std::string kLive = "after the snapshot\r\n";

  static std::string inband(const std::string& body) {
    return "\x1b_vaz1;" + std::to_string(testing::FakeVaz::kNonce) + ";" + body + "\x1b\\";
  }

  void SetUp() override {
    VazTerminals::SetUp();
    std::string stream = testing::writeSnapshot(80, 24, kPages) + kLive +
                         inband(R"({"type":"resize","owner":"me"})") + "prompt$ ";
    // Cut where nothing lines up with the snapshot's records.
    testing::FakeVaz::Data data;
    for (std::size_t at = 0; at < stream.size(); at += 37)
      data.opening.push_back(stream.substr(at, 37));
    vaz_ = std::make_unique<testing::FakeVaz>(
        socket(),
        [this](const std::string& method, const json& payload) { return answer(method, payload); });
    vaz_->setData(std::move(data));
  }

  void TearDown() override {
    VazTerminals::TearDown();
    vaz_.reset();
  }

  std::optional<json> answer(const std::string& method, const json& payload) {
    std::lock_guard lock(vazMutex_);
    auto ok = [](json body) { return json{{"payload", std::move(body)}}; };
    if (method == "session.list") {
      json list = json::array();
      for (const auto& [id, label] : sessions_)
        list.push_back({{"session_id", id}, {"label", label}});
      return ok({{"sessions", list}});
    }
    auto newBlock = [&](const std::string& session) {
      std::string block = "block:" + std::to_string(++madeBlocks_);
      blocks_[block] = session;
      return block;
    };
    if (method == "session.create") {
      std::string id = "s" + std::to_string(sessions_.size() + 1);
      sessions_[id] = payload.value("label", "");
      return ok({{"session_id", id}, {"initial_windows", {{{"block_ids", {newBlock(id)}}}}}});
    }
    if (method == "session.new_window") {
      std::string id = payload.value("session_id", "");
      return ok({{"block_ids", {newBlock(id)}}});
    }
    if (method == "target.resolve") {
      if (payload["queries"][0] == "block:broken") return json{{"error", {{"message", "busy"}}}};
      auto block = blocks_.find(payload["queries"][0]);
      if (block != blocks_.end())
        return ok(
            {{"results", {{{"status", "resolved"}, {"target", {{"session_id", block->second}}}}}}});
      return ok({{"results", {{{"status", "not_found"}}}}});
    }
    if (method == "block.close") blocks_.erase(payload.value("block_id", ""));
    if (method == "session.list_blocks") {
      json blocks = json::array();
      for (const auto& [block, session] : blocks_)
        if (session == payload.value("session_id", "")) blocks.push_back({{"block_id", block}});
      return ok({{"blocks", blocks}});
    }
    if (method == "session.attach") return ok({{"client_id", "me"}});
    if (method == "com.superlogical.terminal.title") return ok({{"title", "vim"}});
    if (method == "data.connect") return ok({{"ticket", ticket_}});
    if (method == "session.destroy") sessions_.erase(payload.value("session_id", ""));
    return ok(json::object());
  }

  // The payloads of the requests made with `method`.
  std::vector<json> sent(const std::string& method) const {
    std::vector<json> out;
    for (const auto& request : vaz_->requests())
      if (request["method"] == method) out.push_back(request["payload"]);
    return out;
  }

  std::mutex vazMutex_;
  std::map<std::string, std::string> sessions_;  // id to label
  std::map<std::string, std::string> blocks_;    // block id to session id
  int madeBlocks_ = 0;
  std::string ticket_ = base64url_encode("0123456789abcdef");  // 22 characters, no padding
  std::unique_ptr<testing::FakeVaz> vaz_;
};

TEST_F(VazBlocks, OpensABlockReplaysItsScreenThenStreamsLiveOutputUntilItsShellExits) {
  TerminalClient phone = admitted();
  phone.sendJSON(type(TermMessage::open), {{"cols", 100}, {"rows", 30}});
  auto opened = phone.next();
  ASSERT_TRUE(opened);
  ASSERT_EQ(opened->type, type(TermMessage::opened));
  EXPECT_EQ(json::parse(opened->payload),
            json({{"session", "block:1"}, {"reattached", false}, {"answers", false}}));
  // The phone's own Vaz session was made for it, with a shell block in the home folder.
  auto created = sent("session.create");
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0]["label"], "iPhone");
  EXPECT_EQ(created[0]["initial_windows"][0]["layout"]["block"]["options"]["cwd"], home_.string());

  // The replay draws the block's screen.
  auto replay = phone.next();
  ASSERT_TRUE(replay);
  ASSERT_EQ(replay->type, type(TermMessage::replay));
  EXPECT_EQ(testing::screenDifference(replay->payload, 80, 24, kPages), "");

  // What followed the snapshot comes as output, without Vaz's message in it.
  ASSERT_TRUE(phone.waitForOutput("prompt$ ")) << phone.output();
  EXPECT_EQ(phone.output(), kLive + "prompt$ ");

  // The phone's size was claimed for the block, and its keys reach it as text.
  EXPECT_TRUE(
      testing::eventually([&] { return !sent("com.superlogical.terminal.resize").empty(); }));
  EXPECT_EQ(sent("com.superlogical.terminal.resize").back()["args"],
            json({{"columns", 100}, {"rows", 30}}));
  EXPECT_EQ(vaz_->tickets(), std::vector<std::string>{"\x01"
                                                      "0123456789abcdef"});
  phone.send(type(TermMessage::input), "ls\xff\n");
  ASSERT_TRUE(
      testing::eventually([&] { return !sent("com.superlogical.terminal.write").empty(); }));
  EXPECT_EQ(sent("com.superlogical.terminal.write")[0],
            json({{"session_id", "s1"},
                  {"block_id", "block:1"},
                  {"args", {{"data", "ls\xef\xbf\xbd\n"}}}}));
  json listed = list(phone);
  EXPECT_EQ(listed["vaz"], true);

  // The shell exits: the phone hears its code, then Vaz ends the stream and the connection
  // closes without an error.
  vaz_->sendData("bye\r\n" + inband(R"({"type":"child_exited","exit_code":2})"));
  auto exited = phone.nextOfType(type(TermMessage::exited));
  ASSERT_TRUE(exited);
  EXPECT_EQ(json::parse(exited->payload), json({{"code", 2}}));
  vaz_->endData();
  EXPECT_TRUE(phone.waitForEnd());
  EXPECT_FALSE(phone.next(200ms));
  EXPECT_NE(temp_.logText().find("terminal block:1: exited in Vaz (2)"), std::string::npos);
}

TEST_F(VazBlocks, ReopensABlockByItsIdAndSaysWhenItIsGone) {
  {
    TerminalClient first = admitted();
    ASSERT_EQ(open(first)["session"], "block:1");
    ASSERT_TRUE(first.nextOfType(type(TermMessage::replay)));
  }
  // The first connection's end ended its session here; the block lives on in Vaz.
  ASSERT_TRUE(waitUntilAllLetGo());
  TerminalClient again = admitted();
  EXPECT_EQ(open(again, {{"session", "block:1"}}),
            json({{"session", "block:1"}, {"reattached", true}, {"answers", false}}));
  EXPECT_TRUE(again.nextOfType(type(TermMessage::replay)));
  EXPECT_EQ(sent("session.create").size(), 1u);

  TerminalClient late = admitted();
  late.sendJSON(type(TermMessage::open), {{"session", "block:9"}});
  expectErrorAndEnd(late, "gone");
}

TEST_F(VazBlocks, ClosingTheLastBlockRemovesThePhonesOwnSession) {
  TerminalClient phone = admitted();
  ASSERT_EQ(open(phone)["session"], "block:1");
  ASSERT_TRUE(phone.nextOfType(type(TermMessage::replay)));
  phone.sendJSON(type(TermMessage::close), {{"session", "block:1"}});
  auto exited = phone.nextOfType(type(TermMessage::exited));
  ASSERT_TRUE(exited);
  EXPECT_EQ(json::parse(exited->payload), json({{"code", 0}}));
  std::vector<std::string> closing;
  for (const auto& method : vaz_->methods())
    if (method == "block.close" || method == "session.list_blocks" || method == "session.list" ||
        method == "session.destroy")
      closing.push_back(method);
  // The first "session.list" found no phone session before the block was made.
  EXPECT_EQ(closing, (std::vector<std::string>{"session.list", "block.close", "session.list_blocks",
                                               "session.list", "session.destroy"}));
  std::lock_guard lock(vazMutex_);
  EXPECT_TRUE(sessions_.empty());
}

TEST_F(VazBlocks, AStreamVazRefusesOrEndsEarlyClosesThePhonesConnectionWithWhy) {
  struct Case {
    std::string greeting;
    bool endEarly;
    const char* message;
  };
  for (const auto& c : {Case{testing::FakeVaz::greeting(7, 5).replace(0, 1, "\x82"), false,
                             "Vaz refused the terminal stream (5)."},
                        Case{testing::FakeVaz::greeting(7).substr(0, 31), false,
                             "Vaz refused the terminal stream (0)."},
                        Case{"", true, "The terminal stream from Vaz ended."}}) {
    SCOPED_TRACE(c.message);
    testing::FakeVaz::Data data;
    data.greeting = c.greeting;
    if (c.endEarly) data.opening = {testing::writeSnapshot(80, 24, {}).substr(0, 10)};
    vaz_->setData(data);
    if (c.endEarly) vaz_->endData();
    TerminalClient phone = admitted();
    phone.sendJSON(type(TermMessage::open), json::object());
    auto error = phone.nextOfType(type(TermMessage::error));
    ASSERT_TRUE(error);
    EXPECT_EQ(json::parse(error->payload), json({{"code", "vaz"}, {"message", c.message}}));
    EXPECT_TRUE(phone.waitForEnd());
  }
}

TEST_F(VazTerminals, WithoutVazRunningALocalShellOpensAndAFailingVazGivesAnError) {
  TerminalClient phone = admitted();
  json opened = open(phone);
  EXPECT_TRUE(std::regex_match(opened.value("session", ""), std::regex("[0-9a-f]{8}")))
      << opened.dump();
  EXPECT_EQ(opened["answers"], true);
  EXPECT_NE(temp_.logText().find("terminal: Vaz isn't running; running the shell here instead"),
            std::string::npos);

  // Vaz runs, but makes no terminal.
  testing::FakeVaz vaz(socket(), [](const std::string&, const json&) -> std::optional<json> {
    return json{{"error", {{"message", "no"}}}};
  });
  TerminalClient refused = admitted();
  refused.sendJSON(type(TermMessage::open), json::object());
  expectErrorAndEnd(refused, "open");
  EXPECT_NE(temp_.logText().find("vaz: couldn't create a session: no"), std::string::npos);
}

TEST_F(VazBlocks, TakesTheBlockBackBeforeTypingOnceAnotherClientOwnsItAndKeepsItsSizeSane) {
  TerminalClient phone = admitted();
  ASSERT_EQ(open(phone)["session"], "block:1");
  ASSERT_TRUE(phone.waitForOutput("prompt$ "));
  auto afterOpen = [&](const std::string& method) { return sent(method).size(); };
  std::size_t owned = afterOpen("session.own_block");
  std::size_t resized = afterOpen("com.superlogical.terminal.resize");

  // Owned by this connection (Vaz said so in the stream): typing takes nothing back.
  phone.send(type(TermMessage::input), "a");
  ASSERT_TRUE(
      testing::eventually([&] { return afterOpen("com.superlogical.terminal.write") == 1; }));
  EXPECT_EQ(afterOpen("session.own_block"), owned);

  // A tiny phone size is raised to the least a shell can use; a resize takes nothing back.
  phone.sendJSON(type(TermMessage::resize), {{"cols", 10}, {"rows", 3}});
  ASSERT_TRUE(testing::eventually(
      [&] { return afterOpen("com.superlogical.terminal.resize") == resized + 1; }));
  EXPECT_EQ(sent("com.superlogical.terminal.resize").back()["args"],
            json({{"columns", 20}, {"rows", 5}}));
  EXPECT_EQ(afterOpen("session.own_block"), owned);

  // Someone else took the block: the next key takes it back, at the phone's size, then types.
  vaz_->sendData(inband(R"({"type":"resize","owner":"mac"})") + "taken\r\n");
  ASSERT_TRUE(phone.waitForOutput("taken"));
  phone.send(type(TermMessage::input), "b");
  ASSERT_TRUE(
      testing::eventually([&] { return afterOpen("com.superlogical.terminal.write") == 2; }));
  std::vector<std::string> tail;
  auto methods = vaz_->methods();
  for (auto at = methods.end() - 3; at != methods.end(); ++at) tail.push_back(*at);
  EXPECT_EQ(tail, (std::vector<std::string>{"session.own_block", "com.superlogical.terminal.resize",
                                            "com.superlogical.terminal.write"}));
  EXPECT_EQ(sent("session.own_block").back(),
            json({{"session_id", "s1"}, {"block_ids", {"block:1"}}, {"mode", "take"}}));
  EXPECT_EQ(sent("com.superlogical.terminal.resize").back()["args"],
            json({{"columns", 20}, {"rows", 5}}));
}

TEST_F(VazBlocks, ATicketOfAnotherLengthFailsTheOpen) {
  // Padded or not, 15 or 17 bytes are no ticket.
  for (const std::string& ticket : {base64url_encode("0123456789abcde"),
                                    base64url_encode("0123456789abcdefg"), std::string("!")}) {
    SCOPED_TRACE(ticket);
    {
      std::lock_guard lock(vazMutex_);
      ticket_ = ticket;
    }
    TerminalClient phone = admitted();
    phone.sendJSON(type(TermMessage::open), json::object());
    expectErrorAndEnd(phone, "open");
  }
  EXPECT_NE(temp_.logText().find("vaz: no data ticket: ?"), std::string::npos);
  EXPECT_TRUE(vaz_->tickets().empty());
}

TEST_F(VazBlocks, ClosingABlockNotOpenHereClosesItInVazAndNeverMakesOne) {
  {
    TerminalClient first = admitted();
    ASSERT_EQ(open(first)["session"], "block:1");
  }
  ASSERT_TRUE(waitUntilAllLetGo());
  TerminalClient phone = admitted();
  struct Case {
    const char* block;
    bool closedInVaz;
  };
  // A block from the list, one Vaz no longer has, and one Vaz cannot be asked about now.
  for (const auto& c :
       {Case{"block:1", true}, Case{"block:9", false}, Case{"block:broken", false}}) {
    SCOPED_TRACE(c.block);
    std::size_t closes = sent("block.close").size();
    phone.sendJSON(type(TermMessage::close), {{"session", c.block}});
    auto exited = phone.nextOfType(type(TermMessage::exited));
    ASSERT_TRUE(exited);
    EXPECT_EQ(json::parse(exited->payload), json({{"code", 0}}));
    EXPECT_EQ(sent("block.close").size(), closes + (c.closedInVaz ? 1 : 0));
  }
  EXPECT_EQ(sent("session.create").size(), 1u);
  EXPECT_TRUE(sent("session.new_window").empty());
  // The connection has no terminal of its own and stays.
  EXPECT_FALSE(phone.ended());
}

TEST_F(VazBlocks, PlacesANewBlockWhereThePhoneAsks) {
  {
    // A session labelled "iphone" is not the phone's own.
    std::lock_guard lock(vazMutex_);
    sessions_["s1"] = "iphone";
  }
  auto layoutOf = [](const json& request) { return request["layout"]["block"]; };
  TerminalClient phone = admitted();
  // The phone's own session is made, labelled exactly "iPhone".
  ASSERT_EQ(open(phone)["session"], "block:1");
  ASSERT_EQ(sent("session.create").size(), 1u);
  EXPECT_EQ(sent("session.create")[0]["label"], "iPhone");
  // A new session of no label.
  TerminalClient second = admitted();
  ASSERT_EQ(open(second, {{"newSession", true}})["session"], "block:2");
  ASSERT_EQ(sent("session.create").size(), 2u);
  EXPECT_FALSE(sent("session.create")[1].contains("label"));
  // A tab of a given session, in the folder asked, sized as asked, in the background.
  TerminalClient third = admitted();
  json opened = open(third, {{"vazSession", "s1"}, {"cwd", "/tmp"}, {"cols", 90}, {"rows", 20}});
  EXPECT_EQ(opened["session"], "block:3");
  auto tab = sent("session.new_window");
  ASSERT_EQ(tab.size(), 1u);
  EXPECT_EQ(tab[0]["session_id"], "s1");
  EXPECT_EQ(tab[0]["focus"], false);
  EXPECT_EQ(layoutOf(tab[0]),
            json({{"flavor", "com.superlogical.terminal.shell"},
                  {"options", {{"cwd", "/tmp"}, {"size", {{"columns", 90}, {"rows", 20}}}}}}));
  EXPECT_EQ(sent("session.attach").front(), json({{"session_id", "s2"}}));
}

}  // namespace
}  // namespace tavlo
