/*
 * Exercises the invite model from request to renewal, with a FakeApp answering the fetches and a
 * ManualSchedule holding the wakes until a test runs them. A test sets reply_, calls appear or
 * refresh, and spins the event loop until the phase it expects is there. What the model did is
 * then read from its properties, from the number of requests the fake received and from the delays
 * of the scheduled wakes.
 */
#include "Mac/Pairing/PairingModel.h"

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "Mac/Model/DaemonClient.h"
#include "Mac/Model/testing/AppModelTesting.h"
#include "Mac/Pairing/testing/ManualSchedule.h"
#include "tests/fake_app/fake_app.h"

namespace tavlo {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using Phase = PairingModel::Phase;
using testing::FakeApp;
using testing::FakeReply;
using testing::spinUntil;

constexpr const char* kCode = "access-code-for-the-invite-tests";
constexpr const char* kLink = "tavlo://pair?v=1&id=ABC&name=Studio&pin=p&s=secret";

FakeReply invite(json body, int status = 200) {
  FakeReply reply;
  reply.status = status;
  reply.body = body.dump();
  return reply;
}

json studio(double expiresIn = 300, bool tailscale = false) {
  // The model reads the first four fields; "endpoints" is there as one it does not look at.
  return {{"url", kLink},
          {"expiresIn", expiresIn},
          {"name", "Studio"},
          {"tailscale", tailscale},
          {"endpoints", json::array()}};
}

// The model against a stand-in for the daemon's loopback router, with its timers in the test's
// hands.
class PairingModelTest : public ::testing::Test {
 protected:
  PairingModelTest() {
    testing::ensureApplication();
    // Looks up reply_ for each request, so assigning to it changes what the next fetch gets.
    daemon_.route("POST", "/local/pair/invite",
                  [this](const testing::FakeRequest&) { return reply_; });
  }

  // Each call replaces client_ and so destroys the previous client. A model made by an earlier
  // call refers to that client and must be gone by then, as the loops below ensure by keeping
  // theirs local.
  std::unique_ptr<PairingModel> makeModel(uint16_t port) {
    client_ = std::make_unique<DaemonClient>(DaemonClient::Options{port, [] { return kCode; }});
    PairingModel::Options options;
    options.daemon = client_.get();
    options.schedule = timers_.schedule();
    return std::make_unique<PairingModel>(options);
  }
  PairingModel& model() {
    // Made on first use, so tests that build their own models do not get a second one alongside.
    if (!model_) model_ = makeModel(daemon_.port());
    return *model_;
  }

  std::size_t fetches() const { return daemon_.requests().size(); }
  ::testing::AssertionResult settles(Phase::Kind kind) {
    // Spinning runs the GUI thread's events, without which no reply would reach the model.
    if (spinUntil([&] { return model().phase().kind == kind; })) {
      return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure()
           << "phase stayed " << model().phase().kind << " " << model().phase().text;
  }

  FakeApp daemon_{kCode, 0};
  FakeReply reply_ = invite(studio());
  testing::ManualSchedule timers_;
  std::unique_ptr<DaemonClient> client_;
  std::unique_ptr<PairingModel> model_;
};

TEST_F(PairingModelTest, ShowsTheInviteAndRenewsIt20SecondsBeforeItRunsOut) {
  // The model takes the time when it handles the reply, which lies between this reading and the
  // one after settling. Its expiry must therefore fall within the same two readings moved on by
  // 300 s.
  auto before = PairingModel::Clock::now();
  model().appear();
  EXPECT_EQ(model().phase(), Phase::loading());
  ASSERT_TRUE(settles(Phase::kReady));
  auto after = PairingModel::Clock::now();

  EXPECT_EQ(model().qr(), QrCode::encode(kLink));
  EXPECT_EQ(model().link(), kLink);
  EXPECT_EQ(model().macName(), "Studio");
  EXPECT_FALSE(model().tailscale());
  EXPECT_GE(model().expires(), before + 300s);
  EXPECT_LE(model().expires(), after + 300s);
  // The lifetime of 300 s less the default 20 s of renewBefore.
  EXPECT_EQ(timers_.lastDelay(), 280s);

  // The app's call: a POST without a body, with the access code.
  auto request = daemon_.requests().at(0);
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.target, "/local/pair/invite");
  EXPECT_EQ(request.header("x-access-code"), kCode);
  EXPECT_EQ(request.body, "");

  // The renewal keeps the old code on screen until the new one is there.
  reply_ = invite(studio(300, true));
  timers_.runLast();
  // No events have run since the wake, so the second fetch is still unanswered when these two
  // checks are made.
  EXPECT_EQ(model().phase(), Phase::ready());
  EXPECT_TRUE(model().qr());
  ASSERT_TRUE(spinUntil([&] { return model().tailscale(); }));
  EXPECT_EQ(fetches(), 2u);
  // The second entry is the wake that the renewal's own reply scheduled, which shows that the loop
  // goes on.
  EXPECT_EQ(timers_.entries().size(), 2u);
}

// The wait is the lifetime less 20 s, but at least 10 s: 30.5 s gives 10.5 s, and 25 s gives 10 s
// instead of 5 s. The lifetime is first brought into 0 to 3600 s, so -40 counts as 0, and 1e12 as
// 3600, which gives 3580 s.
TEST_F(PairingModelTest, WaitsForTheRenewalByTheInvitesLifetimeWithinLimits) {
  struct Case {
    json expiresIn;
    std::chrono::milliseconds wait;
    // In whole seconds, as a lower bound: the 30.5 s case uses 30 s and stays within the slack
    // allowed below.
    std::chrono::seconds lifetime;
  };
  for (const Case& c :
       {Case{300, 280s, 300s}, Case{25, 10s, 25s}, Case{30, 10s, 30s}, Case{30.5, 10500ms, 30s},
        Case{0, 10s, 0s}, Case{-40, 10s, 0s}, Case{1e12, 3580s, 3600s}}) {
    json body = studio();
    body["expiresIn"] = c.expiresIn;
    reply_ = invite(body);
    auto before = PairingModel::Clock::now();
    auto model = makeModel(daemon_.port());
    model->appear();
    ASSERT_TRUE(spinUntil([&] { return model->phase() == Phase::ready(); })) << c.expiresIn;
    EXPECT_EQ(timers_.lastDelay(), c.wait) << c.expiresIn;
    EXPECT_GE(model->expires(), before + c.lifetime) << c.expiresIn;
    // The 10 s leave room for the time the fetch itself takes.
    EXPECT_LT(model->expires(), before + c.lifetime + 10s) << c.expiresIn;
  }
}

TEST_F(PairingModelTest, AnyFailureShowsOneMessageAndNoCode) {
  auto without = [](const char* key) {
    json body = studio();
    body.erase(key);
    return invite(body);
  };
  json wrongType = studio();
  // A number sent as a string does not count as a number.
  wrongType["expiresIn"] = "300";
  FakeReply notJson;
  notJson.body = "not json";
  for (const FakeReply& reply :
       {invite(studio(), 500), without("tailscale"), without("url"), without("name"),
        without("expiresIn"), invite(wrongType), notJson}) {
    reply_ = reply;
    auto model = makeModel(daemon_.port());
    model->appear();
    // Waits for the phase to leave loading, not for a failure, so a reply wrongly accepted ends
    // the wait at once and is reported below.
    ASSERT_TRUE(spinUntil([&] { return model->phase().kind != Phase::kLoading; })) << reply.body;
    EXPECT_EQ(model->phase(), Phase::failed(PairingModel::kNotAnswering)) << reply.body;
    EXPECT_FALSE(model->qr());
  }

  // No daemon at all.
  uint16_t closed = [] {
    // The fake is destroyed on return, which leaves a port number that was just in use and has no
    // server behind it any more.
    FakeApp gone(kCode, 0);
    return gone.port();
  }();
  auto model = makeModel(closed);
  model->appear();
  ASSERT_TRUE(spinUntil([&] { return model->phase().kind == Phase::kFailed; }));
  EXPECT_EQ(model->phase().text, PairingModel::kNotAnswering);
}

TEST_F(PairingModelTest, TryAgainShowsTheSpinnerAtOnce) {
  reply_ = invite(studio(), 500);
  model().appear();
  ASSERT_TRUE(settles(Phase::kFailed));
  reply_ = invite(studio());
  model().refresh();
  // There is no code on screen after a failure, so load switches to loading before it sends the
  // request.
  EXPECT_EQ(model().phase(), Phase::loading());
  ASSERT_TRUE(settles(Phase::kReady));
}

TEST_F(PairingModelTest, RenewsWhileAnyPanelWatchesAndForgetsTheCodeAfterTheLast) {
  model().appear();
  model().appear();
  ASSERT_TRUE(settles(Phase::kReady));
  EXPECT_EQ(fetches(), 1u);  // the second panel only watches

  model().disappear();
  timers_.runLast();
  // Waiting for the second schedule entry as well means the renewal's reply has been handled. The
  // later runLast then gets the new wake, not the one already run.
  ASSERT_TRUE(spinUntil([&] { return fetches() == 2u && timers_.entries().size() == 2u; }));

  model().disappear();
  EXPECT_FALSE(model().qr());
  // The last panel's departure resets the phase only when it was paired; here just the code goes.
  EXPECT_EQ(model().phase(), Phase::ready());
  // This wake belongs to the loop that was just ended, so it must not fetch. The total of three at
  // the end of the test would show it if it did.
  timers_.runLast();
  model().disappear();  // never below zero
  EXPECT_EQ(model().watchers(), 0);

  // The next panel fetches anew, showing the spinner first.
  model().appear();
  EXPECT_EQ(model().phase(), Phase::loading());
  ASSERT_TRUE(settles(Phase::kReady));
  EXPECT_EQ(fetches(), 3u);
}

TEST_F(PairingModelTest, APairingByTheCodeTurnsWatchedPanelsToPaired) {
  model().didPair("Anna");
  EXPECT_EQ(model().phase(), Phase::loading());  // no panel: nothing changes

  model().appear();
  ASSERT_TRUE(settles(Phase::kReady));
  model().didPair("");
  EXPECT_EQ(model().phase(), Phase::paired("your device"));
  EXPECT_FALSE(model().qr());
  model().didPair("Ben's iPad");
  EXPECT_EQ(model().phase(), Phase::paired("Ben's iPad"));

  // The pending renewal does not fetch over the confirmation.
  timers_.runLast();
  EXPECT_EQ(model().phase(), Phase::paired("Ben's iPad"));
  // The pairing raised the generation, so the wake found itself outdated and returned.
  EXPECT_EQ(fetches(), 1u);

  // "Pair Another Device" fetches a new code; a panel closing on the confirmation resets it.
  model().refresh();
  EXPECT_EQ(model().phase(), Phase::loading());
  ASSERT_TRUE(settles(Phase::kReady));
  model().didPair("Anna");
  model().disappear();
  EXPECT_EQ(model().phase(), Phase::loading());
}

TEST_F(PairingModelTest, OnlyTheNewestFetchChangesTheModel) {
  // Each fetch is answered with its number. Answers reach the model only while the GUI thread
  // runs its events, so an answer to a fetch that was replaced before then is a stale one.
  std::atomic<int> served = 0;
  daemon_.route("POST", "/local/pair/invite", [&](const testing::FakeRequest&) {
    json body = studio();
    body["name"] = "Fetch " + std::to_string(++served);
    return invite(body);
  });
  // The signal fires only when the name changes, so this list shows which answers got through to
  // the model.
  std::vector<std::string> names;
  QObject::connect(&model(), &PairingModel::macNameChanged,
                   [&] { names.push_back(model().macName()); });
  model().appear();
  ASSERT_TRUE(daemon_.wait_for_requests(1));
  // Raises the generation before the first answer can be handled, so "Fetch 1" must never appear
  // among the names.
  model().refresh();
  ASSERT_TRUE(settles(Phase::kReady));
  EXPECT_EQ(names, std::vector<std::string>{"Fetch 2"});

  // A fetch still running when the last panel goes changes nothing either: the next panel shows
  // the fetch it makes itself.
  model().refresh();
  model().disappear();
  // Makes sure the third answer has been given before a new panel comes, so that the stale answer
  // has its chance to do harm.
  ASSERT_TRUE(spinUntil([&] { return daemon_.replies_finished() == 3; }));
  model().appear();
  // The name tells which fetch is showing, which the phase alone could not.
  ASSERT_TRUE(spinUntil([&] { return model().macName() == "Fetch 4"; }));
  EXPECT_EQ(names, (std::vector<std::string>{"Fetch 2", "Fetch 4"}));
}

// Parts of a second are cut off, not rounded: 299.99 s shows 4:59, and -0.5 s becomes zero.
// Minutes do not roll over into hours, so 3600 s shows 60:00.
TEST(PairingCountdown, ShowsWholeMinutesAndSecondsNeverBelowZero) {
  using namespace std::chrono;
  struct Case {
    PairingModel::Clock::duration left;
    const char* shown;
  };
  for (const Case& c : {Case{158s, "2:38"}, Case{158s + 900ms, "2:38"}, Case{7s, "0:07"},
                        Case{300s, "5:00"}, Case{299s + 990ms, "4:59"}, Case{0s, "0:00"},
                        Case{-3s, "0:00"}, Case{-500ms, "0:00"}, Case{3600s, "60:00"}}) {
    EXPECT_EQ(PairingModel::countdown(c.left), c.shown) << duration<double>(c.left).count();
  }
}

}  // namespace
}  // namespace tavlo
