// A paired phone types into a shell or a tmux window on the Mac: its /ws/terminal WebSocket goes
// through the real daemon, which sends the access code itself, to the real app's terminal server.

#include <regex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "Mac/Terminal/Backends/testing/PrivateTmux.h"
#include "Mac/Terminal/TerminalProtocol.h"
#include "tests/e2e/real_mac.h"
#include "tests/e2e/terminal_backend.h"
#include "tests/phone/terminal_client.h"
#include "tests/phone/ws_client.h"
#include "tests/support/programs.h"

namespace tavlo::e2e {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using phone::TerminalClient;

constexpr uint8_t kOpen = uint8_t(TermMessage::open);
constexpr uint8_t kOpened = uint8_t(TermMessage::opened);
constexpr uint8_t kInput = uint8_t(TermMessage::input);
constexpr uint8_t kReplay = uint8_t(TermMessage::replay);
constexpr uint8_t kExited = uint8_t(TermMessage::exited);
constexpr uint8_t kError = uint8_t(TermMessage::error);

// The shell echoes the typed line, quotes and all; only the command's own output holds "hi".
constexpr const char* kEchoHi = "echo \"h\"i\n";
constexpr const char* kHiPrinted = "hi\r\n";

// A phone paired with Terminal & Files on, and the Mac's terminal backend `backend`. A tmux
// server of the test's own stands by whatever the backend, so that nothing here could ever reach
// the user's: the app inherits its folder from this process.
class PhoneTerminals : public ::testing::Test {
 protected:
  explicit PhoneTerminals(const char* backend)
      : mac_({}, [backend](const std::string& home) { chooseBackend(home, backend); }) {}

  void SetUp() override {
    ASSERT_TRUE(mac_.ready());
    https_ = mac_.phone();
    ASSERT_TRUE(https_);
    paired_ = pair_for_terminal_and_files(mac_, *https_);
    ASSERT_FALSE(paired_.elevation.empty());
  }

  // A new /ws/terminal WebSocket of the paired phone, over TLS with the daemon's pin.
  std::optional<TerminalClient> connect() {
    phone::WsClient::Options options;
    options.pin = mac_.pin();
    options.headers = paired_.headers();
    auto socket = phone::WsClient::connect(loopback::kDefaultPhonePort, "/ws/terminal", options);
    EXPECT_TRUE(socket) << socket.error().message;
    if (!socket) return std::nullopt;
    return TerminalClient::overWebSocket(std::move(*socket));
  }

  // Sends a type 30 and returns the type 31 that answers it.
  static Json open(TerminalClient& terminal, const Json& request) {
    EXPECT_TRUE(terminal.sendJSON(kOpen, request));
    auto opened = terminal.nextOfType(kOpened);
    EXPECT_TRUE(opened) << "no type 31 for " << request.dump();
    return opened ? Json::parse(opened->payload, nullptr, false) : Json();
  }

  testing::PrivateTmux tmux_;
  RealMac mac_;
  std::unique_ptr<phone::HttpsClient> https_;
  PairedPhone paired_;
};

class TerminalThroughDaemon : public PhoneTerminals {
 protected:
  TerminalThroughDaemon() : PhoneTerminals("shell") {}
};

class TmuxThroughDaemon : public PhoneTerminals {
 protected:
  TmuxThroughDaemon() : PhoneTerminals("tmux") {}
};

TEST_F(TerminalThroughDaemon, OpensReattachesIsTakenOverAndReportsTheExit) {
  std::string id;
  {
    auto first = connect();
    ASSERT_TRUE(first);
    Json opened = open(*first, Json::object());
    EXPECT_EQ(opened["reattached"], false);
    EXPECT_EQ(opened["answers"], true);
    id = opened.value("session", "");
    ASSERT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{8}"))) << opened.dump();

    ASSERT_TRUE(first->send(kInput, kEchoHi));
    EXPECT_TRUE(first->waitForOutput(kHiPrinted)) << first->output();
  }  // the phone goes away; the shell lives on with its output

  auto second = connect();
  ASSERT_TRUE(second);
  Json reattached = open(*second, {{"session", id}});
  EXPECT_EQ(reattached["session"], id);
  EXPECT_EQ(reattached["reattached"], true);
  auto replay = second->nextOfType(kReplay);
  ASSERT_TRUE(replay);
  EXPECT_NE(replay->payload.find(kHiPrinted), std::string::npos) << replay->payload;

  // A third connection takes the terminal: the second hears why and its WebSocket closes.
  auto third = connect();
  ASSERT_TRUE(third);
  EXPECT_EQ(open(*third, {{"session", id}})["reattached"], true);
  auto taken = second->nextOfType(kError);
  ASSERT_TRUE(taken);
  EXPECT_EQ(Json::parse(taken->payload, nullptr, false),
            Json({{"code", "taken"}, {"message", "This terminal was opened somewhere else."}}));
  EXPECT_TRUE(second->waitForEnd());
  EXPECT_TRUE(third->nextOfType(kReplay));

  // The new owner types on; the shell's end comes with its status, then the WebSocket closes.
  third->clearOutput();
  ASSERT_TRUE(third->send(kInput, "echo \"st\"ill\nexit 3\n"));
  EXPECT_TRUE(third->waitForOutput("still\r\n")) << third->output();
  auto exited = third->nextOfType(kExited);
  ASSERT_TRUE(exited);
  EXPECT_EQ(Json::parse(exited->payload, nullptr, false), Json({{"code", 3}}));
  EXPECT_TRUE(third->waitForEnd());

  // The ended shell has left the Mac's table: asking for it again opens a new one.
  auto late = connect();
  ASSERT_TRUE(late);
  Json fresh = open(*late, {{"session", id}});
  EXPECT_EQ(fresh["reattached"], false);
  EXPECT_NE(fresh["session"], id);
}

// The bridge cuts the app's stream into WebSocket messages of at most 256 KiB wherever a read
// ends; the phone must still get every byte of a long output once and in order.
TEST_F(TerminalThroughDaemon, ALongOutputArrivesWholeAndInOrder) {
  auto terminal = connect();
  ASSERT_TRUE(terminal);
  open(*terminal, Json::object());
  ASSERT_TRUE(terminal->send(kInput, "seq 1 300000; echo \"do\"ne\n"));
  ASSERT_TRUE(terminal->waitForOutput("done\r\n", 60s)) << terminal->output().size();

  std::string lines;
  for (int i = 1; i <= 300000; ++i) lines += std::to_string(i) + "\r\n";
  bool whole = terminal->output().find(lines) != std::string::npos;
  EXPECT_TRUE(whole) << "the " << lines.size() << " bytes of seq are not in the "
                     << terminal->output().size() << " bytes of output";
}

// With the tmux backend the phone's terminal is a tmux window in the session "iPhone".
TEST_F(TmuxThroughDaemon, OpensListsAndClosesATmuxWindow) {
  auto terminal = connect();
  ASSERT_TRUE(terminal);
  ASSERT_TRUE(terminal->sendJSON(kOpen, {{"cols", 100}, {"rows", 30}}));
  auto opened = terminal->nextOfType(kOpened, 20s);
  ASSERT_TRUE(opened);
  Json reply = Json::parse(opened->payload, nullptr, false);
  std::string id = reply.value("session", "");
  ASSERT_TRUE(std::regex_match(id, std::regex("tmux:@[0-9]+"))) << reply.dump();
  EXPECT_EQ(testing::PrivateTmux::holding(id.substr(5)), "iPhone");

  ASSERT_TRUE(terminal->send(kInput, "echo \"through \"tmux; stty size\n"));
  EXPECT_TRUE(terminal->waitForOutput("through tmux")) << terminal->output();
  EXPECT_TRUE(terminal->waitForOutput("30 100")) << terminal->output();

  ASSERT_TRUE(terminal->send(uint8_t(TermMessage::list), ""));
  auto listed = terminal->nextOfType(uint8_t(TermMessage::sessionList), 20s);
  ASSERT_TRUE(listed);
  Json list = Json::parse(listed->payload, nullptr, false);
  EXPECT_EQ(list["backend"], "tmux");
  ASSERT_EQ(list["sessions"].size(), 1u) << list.dump();
  EXPECT_EQ(list["sessions"][0]["windows"][0]["id"], id);

  ASSERT_TRUE(terminal->sendJSON(uint8_t(TermMessage::close), {{"session", id}}));
  EXPECT_TRUE(terminal->nextOfType(kExited, 20s));
  EXPECT_TRUE(terminal->waitForEnd(20s));
  EXPECT_EQ(testing::PrivateTmux::holding(id.substr(5)), "");
}

// A phone that drops its WebSocket in the middle of a flood of output, without a close message,
// leaves nothing behind that holds up its next terminal, nor the dropped one when it comes back.
TEST_F(TerminalThroughDaemon, DroppingATerminalMidOutputHoldsUpNoOther) {
  std::string id;
  {
    auto flooding = connect();
    ASSERT_TRUE(flooding);
    id = open(*flooding, Json::object()).value("session", "");
    ASSERT_TRUE(flooding->send(kInput, "yes \"flo\"od\n"));
    ASSERT_TRUE(flooding->waitForOutput("flood\r\nflood\r\n"));
  }  // the socket closes under the flood, with no close message

  auto next = connect();
  ASSERT_TRUE(next);
  open(*next, Json::object());
  ASSERT_TRUE(next->send(kInput, kEchoHi));
  EXPECT_TRUE(next->waitForOutput(kHiPrinted)) << next->output().size();

  auto back = connect();
  ASSERT_TRUE(back);
  EXPECT_EQ(open(*back, {{"session", id}})["reattached"], true);
  back->clearOutput();
  ASSERT_TRUE(back->waitForOutput("flood\r\n"));
}

}  // namespace
}  // namespace tavlo::e2e
