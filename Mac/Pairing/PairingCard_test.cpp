/*
 * Checks what a pairing card tells the daemon and when it leaves the screen, by driving a
 * PairingCard through a DaemonClient against a FakeApp on a loopback port. Calls such as allow and
 * dismiss are made on the test's thread, and the resulting POST bodies are read back from the
 * requests the fake recorded. Replies come back through the GUI thread's event queue, so a test
 * has to spin or process events before it looks at what a reply changed.
 */
#include "Mac/Pairing/PairingCard.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <QCoreApplication>
#include <nlohmann/json.hpp>

#include "Mac/Model/DaemonClient.h"
#include "Mac/Model/testing/AppModelTesting.h"
#include "Mac/Pairing/testing/ManualSchedule.h"
#include "tests/fake_app/fake_app.h"
#include "tests/support/temp_home.h"

namespace tavlo {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using testing::FakeApp;
using testing::FakeReply;
using testing::spinUntil;

// Given to the fake daemon and to the clients alike, so that both sides hold the same access code.
constexpr const char* kCode = "access-code-for-the-card-tests";

// A card that tells `daemon` its decisions and whose timers `timers` runs.
std::unique_ptr<PairingCard> cardFor(
    DaemonClient& daemon, testing::ManualSchedule& timers,
    std::function<void()> declareActivity = [] {}) {
  PairingCard::Options options;
  options.schedule = timers.schedule();
  // A plain pointer, so the caller keeps the client alive for as long as the card may use it.
  options.daemon = &daemon;
  options.declareActivity = std::move(declareActivity);
  return std::make_unique<PairingCard>(options);
}

// The card against a stand-in for the daemon's loopback router, which records the decisions it
// is told; the card's timers are in the test's hands.
class PairingCardTest : public ::testing::Test {
 protected:
  PairingCardTest() {
    testing::ensureApplication();
    // The handler looks at reply_ when a request comes in instead of copying it here, so a test
    // can change the answer by assigning to reply_ before it acts.
    daemon_.route("POST", "/local/pair/decision",
                  [this](const testing::FakeRequest&) { return reply_; });
    client_ = std::make_unique<DaemonClient>(
        DaemonClient::Options{daemon_.port(), [] { return std::string(kCode); }});
    card_ = cardFor(*client_, timers_, [this] { ++activity_; });
  }

  // The decisions the daemon was told, in order.
  std::vector<std::string> decisions() const {
    std::vector<std::string> bodies;
    for (const auto& request : daemon_.requests()) bodies.push_back(request.body);
    return bodies;
  }
  // The text is compared whole with what the card sent. nlohmann's default object keeps its keys
  // sorted, so allowing session-1 gives {"allow":true,"session":"session-1"}.
  static std::string decision(const std::string& session, bool allow) {
    return json{{"allow", allow}, {"session", session}}.dump();
  }
  // Waits until the daemon was told `count` decisions and the replies are back.
  ::testing::AssertionResult told(std::size_t count) {
    if (!daemon_.wait_for_requests(count)) return ::testing::AssertionFailure() << "not told";
    // A request that has arrived may still be waiting for its answer, so this second wait is for
    // the reply itself.
    spinUntil([&] { return daemon_.replies_finished() >= count; });
    // The reply reaches the card through the GUI thread's queue.
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
    return ::testing::AssertionSuccess();
  }

  // Members are destroyed in reverse order: the card goes before the timers and the client it
  // uses, and the client before the fake daemon.
  testing::TempHome home_;
  FakeApp daemon_{kCode, 0};
  FakeReply reply_ = [] {
    FakeReply ok;
    ok.body = R"({"ok":true})";
    return ok;
  }();
  std::unique_ptr<DaemonClient> client_;
  testing::ManualSchedule timers_;
  std::unique_ptr<PairingCard> card_;
  int activity_ = 0;
};

TEST_F(PairingCardTest, AllowingTellsTheDaemonOnceAndTheCardSaysSo) {
  card_->show("123456", "Anna", 120, "session-1");
  EXPECT_EQ(activity_, 1);
  EXPECT_TRUE(card_->canAllow());
  EXPECT_FALSE(card_->allowed());

  card_->allow();
  card_->allow();  // a second click while the first is on its way sends nothing
  ASSERT_TRUE(told(1));
  ASSERT_TRUE(spinUntil([&] { return card_->allowed(); }));
  EXPECT_FALSE(card_->canAllow());
  // A click after the reply must send nothing either. The one-element list below covers all three
  // calls to allow.
  card_->allow();
  QCoreApplication::processEvents();
  EXPECT_EQ(decisions(), std::vector<std::string>{decision("session-1", true)});
  // The trailing newline in the pattern makes sure that the name ends the log line.
  EXPECT_NE(home_.logText().find("  pairing allowed for Anna\n"), std::string::npos);

  // Paired as allowed: closing the green card declines nothing.
  card_->done(true, "session-1");
  card_->dismiss();
  EXPECT_FALSE(card_->visible());
  QCoreApplication::processEvents();
  // Still just the request from allowing.
  EXPECT_EQ(daemon_.requests().size(), 1u);
}

TEST_F(PairingCardTest, AnAllowTheDaemonRefusesTakesTheCardDown) {
  reply_.status = 404;
  reply_.body = R"({"error":"no pairing with this session is waiting"})";
  card_->show("123456", "Anna", 120, "session-1");
  card_->allow();
  ASSERT_TRUE(told(1));
  ASSERT_TRUE(spinUntil([&] { return !card_->visible(); }));
  EXPECT_FALSE(card_->allowed());

  // No daemon at all: the same.
  DaemonClient nowhere({1, [] { return std::string(kCode); }});
  // Declared after the client it points to, so the card is destroyed first.
  auto lonely = cardFor(nowhere, timers_);
  lonely->show("123456", "Anna", 120, "session-2");
  lonely->allow();
  ASSERT_TRUE(spinUntil([&] { return !lonely->visible(); }));
  EXPECT_FALSE(lonely->allowed());
}

// Runs each way of ending a card against a daemon, client and card of its own, so no decision can
// leak from one case into the next.
TEST_F(PairingCardTest, EveryWayTheCardGoesBeforeThePhonePairedDeclinesExceptTheDaemonsOwnEnd) {
  struct Case {
    const char* what;
    std::function<void(PairingCard&, testing::ManualSchedule&)> act;
    // The decision bodies expected in order; empty when the card has to stay silent.
    std::vector<std::string> told;
  };
  const std::string declined = decision("s1", false);
  const Case cases[] = {
      {"clicked away", [](PairingCard& card, auto&) { card.dismiss(); }, {declined}},
      {"clicked away after allowing",
       [](PairingCard& card, auto&) {
         card.allow();
         // Dismissing has to meet a card that is already allowed, so this waits for the reply. A
         // failed ASSERT returns from this lambda only, not from the test.
         ASSERT_TRUE(spinUntil([&] { return card.allowed(); }));
         card.dismiss();
       },
       {decision("s1", true), declined}},
      {"the code ran out",
       [](PairingCard&, testing::ManualSchedule& timers) { timers.runLast(); },
       {declined}},
      {"replaced by another pairing's card",
       [](PairingCard& card, auto&) { card.show("654321", "Ben", 120, "s2"); },
       {declined}},
      {"the daemon ended it", [](PairingCard& card, auto&) { card.done(false, "s1"); }, {}},
      {"the daemon ended it, naming no session",
       [](PairingCard& card, auto&) { card.done(false); },
       {}},
      {"paired, then clicked away",
       [](PairingCard& card, auto&) {
         card.done(true, "s1");
         card.dismiss();
       },
       {}},
      {"paired, then gone by itself",
       [](PairingCard& card, testing::ManualSchedule& timers) {
         card.done(true, "s1");
         // By now the newest timer is the one that done started for the green card, not the one
         // for the code's lifetime.
         timers.runLast();
       },
       {}},
  };
  for (const Case& c : cases) {
    FakeApp daemon(kCode, 0);
    daemon.route("POST", "/local/pair/decision", reply_);
    DaemonClient client({daemon.port(), [] { return std::string(kCode); }});
    testing::ManualSchedule timers;
    auto made = cardFor(client, timers);
    PairingCard& card = *made;
    card.show("123456", "Anna", 120, "s1");
    c.act(card, timers);
    // A last request after whatever the card sent, so that what it sent has arrived too.
    client.send({"POST", "/local/pair/decision", "end", "", 8000ms}, [](Result<LocalReply>) {});
    // The extra one is the "end" request: a case that expects two decisions waits for three
    // requests. A decision nobody expected takes a place in this count and then shows up in the
    // comparison below.
    ASSERT_TRUE(daemon.wait_for_requests(c.told.size() + 1)) << c.what;
    std::vector<std::string> told;
    for (const auto& request : daemon.requests()) {
      if (request.body != "end") told.push_back(request.body);
    }
    EXPECT_EQ(told, c.told) << c.what;
    // Only the new pairing's card is up.
    EXPECT_EQ(card.visible(), card.session() == "s2") << c.what;
  }
}

TEST_F(PairingCardTest, ACardWithoutASessionOffersNoAllowAndTellsNothing) {
  card_->show("123456", "Anna", 120);
  EXPECT_FALSE(card_->canAllow());
  card_->allow();
  card_->dismiss();
  EXPECT_FALSE(card_->visible());
  // Showing the card counts as activity even when it has no session to decide about.
  EXPECT_EQ(activity_, 1);
  QCoreApplication::processEvents();
  EXPECT_TRUE(daemon_.requests().empty());
}

}  // namespace
}  // namespace tavlo
