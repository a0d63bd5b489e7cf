/*
 * Tests the two internal pairing routes from end to end: raw HTTP requests go to a running
 * LocalAPI, whose handlers act on a PairingCard and a PairingModel on the GUI thread. Because a
 * handler answers only after that work has run, a test can check the card and the model as soon as
 * it has the reply. Timers wait in two ManualSchedules, one for the card and one for the model,
 * and two counters record device refreshes and activity.
 */
#include "Mac/Pairing/PairingRoutes.h"

#include <future>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "Mac/API/LocalAPI.h"
#include "Mac/Model/DaemonClient.h"
#include "Mac/Model/testing/AppModelTesting.h"
#include "Mac/Pairing/PairingCard.h"
#include "Mac/Pairing/PairingModel.h"
#include "Mac/Pairing/testing/ManualSchedule.h"
#include "tests/support/files.h"
#include "tests/support/raw_http.h"
#include "tests/support/temp_home.h"
#include "tests/support/wait.h"

namespace tavlo {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using testing::spinUntil;
constexpr const char* kCode = "access-code-for-the-pairing-card";
constexpr const char* kOk = R"({"ok":true})";
constexpr const char* kBadCode = R"({"error":"bad code"})";

// A response as the tests need it. A status of 0 means that the bytes received did not form a
// complete response head.
struct Reply {
  int status = 0;
  std::string body;
};

// The app's two pairing routes on its local API, over a card and an invite model whose timers
// the test runs.
class PairingRoutesTest : public ::testing::Test {
 protected:
  PairingRoutesTest() : api_(apiOptions()) {
    testing::ensureApplication();
    PairingCard::Options cardOptions;
    cardOptions.schedule = cardTimers_.schedule();
    cardOptions.declareActivity = [this] { ++activity_; };
    card_ = std::make_unique<PairingCard>(cardOptions);
    // No daemon answers: a watched model fails at once, and a QR pairing still reaches it.
    daemon_ = std::make_unique<DaemonClient>(DaemonClient::Options{1, [] { return kCode; }});
    // The options are positional and follow the struct's order: request timeout, renewBefore,
    // shortestWait, schedule.
    model_ = std::make_unique<PairingModel>(
        PairingModel::Options{daemon_.get(), 8000ms, 20000ms, 10000ms, modelTimers_.schedule()});
    // Both routes are in place before the server starts, so no request can come in ahead of them.
    PairingRoutes::registerRoutes(api_, {*card_, *model_, [this] { ++refreshes_; }});
    api_.start();
    // Holds the tests back until the port accepts connections, as the first request has no retry.
    EXPECT_TRUE(testing::wait_for_port(loopback::kLocalApiPort));
  }

  // Static because it runs in the constructor's initialiser list, before the members declared
  // after api_ exist.
  static LocalAPI::Options apiOptions() {
    LocalAPI::Options options;
    options.accessCode = [] { return std::string(kCode); };
    return options;
  }

  // POSTs `body` to `path` from another thread while the GUI thread runs, as the daemon does.
  Reply post(const std::string& path, const std::string& body) {
    std::string request =
        "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Access-Code: " + kCode +
        "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
        "\r\n\r\n" + body;
    // The route handler blocks until the GUI thread has run its work. Sending from this thread
    // would leave both sides waiting for each other.
    auto answer = std::async(std::launch::async, [request] {
      return testing::roundTrip(loopback::kLocalApiPort, request).bytes;
    });
    // Polls without blocking, and spinning in between runs the work that the handler is waiting
    // for.
    EXPECT_TRUE(spinUntil([&] { return answer.wait_for(0s) == std::future_status::ready; }));
    std::string bytes = answer.get();
    auto end = bytes.find("\r\n\r\n");
    // The status is read from bytes 9 to 11: in "HTTP/1.1 200" the version and the space take nine
    // characters and the code three, so anything under 12 bytes has no status.
    if (bytes.size() < 12 || end == std::string::npos) return {};
    return {std::stoi(bytes.substr(9, 3)), bytes.substr(end + 4)};
  }
  Reply showCode(const json& body) { return post("/internal/pair-code", body.dump()); }
  Reply pairDone(const json& body) { return post("/internal/pair-done", body.dump()); }

  testing::TempHome home_;
  LocalAPI api_;
  testing::ManualSchedule cardTimers_;
  testing::ManualSchedule modelTimers_;
  std::unique_ptr<PairingCard> card_;
  std::unique_ptr<DaemonClient> daemon_;
  std::unique_ptr<PairingModel> model_;
  int refreshes_ = 0;
  int activity_ = 0;
};

TEST_F(PairingRoutesTest, ShowsTheCodeForItsLifetimeAndLogsWhomForButNotTheCode) {
  auto reply = showCode({{"code", "042117"}, {"name", "Work iPhone"}, {"seconds", 120}});
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, kOk);
  EXPECT_TRUE(card_->visible());
  EXPECT_EQ(card_->code(), "042117");
  // The six characters are shown as two groups of three.
  EXPECT_EQ(card_->bigLine(), "042 117");
  EXPECT_EQ(card_->subtitle(), "Enter this code on Work iPhone");
  EXPECT_EQ(card_->bottomLine(), "Expires in 2 minutes  \u00b7  Click to dismiss");
  // The card's timer gets the lifetime from the request, here 120 s.
  EXPECT_EQ(cardTimers_.lastDelay(), 120s);
  EXPECT_EQ(testing::countOf(home_.logText(), "  pairing code shown for Work iPhone\n"), 1);
  EXPECT_EQ(home_.logText().find("042117"), std::string::npos);

  cardTimers_.runLast();
  EXPECT_FALSE(card_->visible());
  // A code that runs out is no pairing, so the device list is not read again.
  EXPECT_EQ(refreshes_, 0);
}

// The cases cover five and seven digits, a letter or a space among the six, values that are not
// strings, and five full-width digits followed by a letter. That last one has six code points and
// so fails on the letter, not on its length.
TEST_F(PairingRoutesTest, RefusesAnythingButSixNumericCharacters) {
  for (const json& code :
       {json("12345"), json("1234567"), json("12a456"), json(123456), json("12 456"), json(""),
        json(nullptr), json("\uff11\uff12\uff13\uff14\uff15x")}) {
    auto reply = showCode({{"code", code}, {"name", "Anna"}});
    EXPECT_EQ(reply.status, 400) << code;
    EXPECT_EQ(reply.body, kBadCode) << code;
    EXPECT_FALSE(card_->visible()) << code;
  }
  // A body that is not JSON yields no code and ends in the same refusal.
  EXPECT_EQ(post("/internal/pair-code", "not json").body, kBadCode);
  EXPECT_EQ(home_.logText().find("pairing code shown"), std::string::npos);

  // Digits of any script count, one character each.
  for (const char* code :
       {"\u0660\u0661\u0662\u0663\u0664\u0665", "\uff11\uff12\uff13\uff14\uff15\uff16"}) {
    // In UTF-8 these take 12 and 18 bytes, yet each is six code points, which is what the check
    // counts.
    EXPECT_EQ(showCode({{"code", code}}).status, 200) << code;
    EXPECT_EQ(card_->code(), code);
  }
  // The gap falls after the third character, not after a number of bytes.
  EXPECT_EQ(card_->bigLine(), "\uff11\uff12\uff13 \uff14\uff15\uff16");
}

// Each case sends one body and compares the timer's delay and the text on the card. A field of the
// wrong type is treated as absent: "60" as a string gives the default of 120 s, and 7 as a name
// gives "your device".
TEST_F(PairingRoutesTest, NamesTheDeviceAndTheLifetimeWithDefaults) {
  struct Case {
    json body;
    const char* subtitle;
    // The delay the card's timer is given, kept within 0 to 3600 s.
    std::chrono::milliseconds hideAfter;
    // The text drops part minutes but shows at least one: 179 s reads "2 minutes", 119.5 s reads
    // "1 minute", and so does 0 s.
    const char* lifetime;
  };
  json code = "123456";
  for (const Case& c : {
           Case{{{"code", code}}, "Enter this code on your device", 120s, "2 minutes"},
           Case{{{"code", code}, {"name", ""}, {"seconds", "60"}},
                "Enter this code on your device",
                120s,
                "2 minutes"},
           Case{{{"code", code}, {"name", 7}, {"seconds", 60}},
                "Enter this code on your device",
                60s,
                "1 minute"},
           Case{{{"code", code}, {"name", "Anna"}, {"seconds", 119.5}},
                "Enter this code on Anna",
                119500ms,
                "1 minute"},
           Case{{{"code", code}, {"seconds", 179}},
                "Enter this code on your device",
                179s,
                "2 minutes"},
           Case{{{"code", code}, {"seconds", 300}},
                "Enter this code on your device",
                300s,
                "5 minutes"},
           Case{{{"code", code}, {"seconds", 30}},
                "Enter this code on your device",
                30s,
                "1 minute"},
           Case{
               {{"code", code}, {"seconds", 0}}, "Enter this code on your device", 0ms, "1 minute"},
           Case{{{"code", code}, {"seconds", -5}},
                "Enter this code on your device",
                0ms,
                "1 minute"},
           // A lifetime no daemon gives still ends, within the hour.
           Case{{{"code", code}, {"seconds", 1e300}},
                "Enter this code on your device",
                3600s,
                "60 minutes"},
       }) {
    // The same card serves all the cases, each new code replacing the one before.
    ASSERT_EQ(showCode(c.body).status, 200) << c.body;
    EXPECT_EQ(card_->subtitle(), c.subtitle) << c.body;
    EXPECT_EQ(cardTimers_.lastDelay(), c.hideAfter) << c.body;
    EXPECT_EQ(card_->bottomLine(),
              std::string("Expires in ") + c.lifetime + "  \u00b7  Click to dismiss")
        << c.body;
  }
}

// The card keeps the line break in the name as it was sent. In the log it is written as a
// backslash and an n, so one pairing stays one log line.
TEST_F(PairingRoutesTest, LogsAPhonesNameOnOneLine) {
  ASSERT_EQ(showCode({{"code", "123456"}, {"name", "Evil\n2026-01-01T00:00:00Z  forged"}}).status,
            200);
  EXPECT_EQ(card_->subtitle(), "Enter this code on Evil\n2026-01-01T00:00:00Z  forged");
  EXPECT_EQ(testing::countOf(home_.logText(),
                             "  pairing code shown for Evil\\n2026-01-01T00:00:00Z  forged\n"),
            1);
}

TEST_F(PairingRoutesTest, ANewCodeReplacesTheCardAndItsTimer) {
  ASSERT_EQ(showCode({{"code", "111111"}, {"seconds", 5}}).status, 200);
  ASSERT_EQ(showCode({{"code", "222222"}, {"seconds", 120}}).status, 200);
  EXPECT_EQ(card_->code(), "222222");
  // Entry 0 is the 5 s timer of the replaced code, still on the schedule although its card is
  // gone.
  cardTimers_.run(0);  // the first card's time is up: nothing happens
  EXPECT_TRUE(card_->visible());
  cardTimers_.runLast();
  EXPECT_FALSE(card_->visible());
}

// Neither request names a session here, so the end applies to whichever card is up.
TEST_F(PairingRoutesTest, ACodePairingTurnsTheCardGreenThenTakesItDown) {
  ASSERT_EQ(showCode({{"code", "123456"}, {"name", "Anna"}}).status, 200);
  auto reply = pairDone({{"paired", true}, {"qr", false}, {"name", "Anna"}});
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, kOk);
  EXPECT_TRUE(card_->visible());
  EXPECT_TRUE(card_->paired());
  EXPECT_EQ(card_->subtitle(), "It can now reach your Mac.");
  EXPECT_EQ(card_->bottomLine(), "");
  // The green card gets a short timer of its own, separate from the code's lifetime.
  EXPECT_EQ(cardTimers_.lastDelay(), 1600ms);
  EXPECT_EQ(refreshes_, 1);

  // Entry 0 is the timer from showing the code. Running it must not take the green card down
  // early.
  cardTimers_.run(0);  // the code's own time no longer counts
  EXPECT_TRUE(card_->visible());
  cardTimers_.runLast();
  EXPECT_FALSE(card_->visible());

  // With no card up there is nothing to turn green; the devices are read again all the same.
  EXPECT_EQ(pairDone({{"paired", true}}).body, kOk);
  EXPECT_FALSE(card_->visible());
  EXPECT_EQ(refreshes_, 2);
}

// A pairing counts as failed unless "paired" is the boolean true. The string "yes" does not
// qualify, and an array has no fields at all, so both take the card down like a plain false.
TEST_F(PairingRoutesTest, AFailedPairingTakesTheCardDownAtOnce) {
  for (const std::string& body : {std::string(R"({"paired":false,"name":"","qr":false})"),
                                  std::string(R"({"paired":"yes"})"), std::string("[true]")}) {
    ASSERT_EQ(showCode({{"code", "123456"}}).status, 200);
    auto reply = post("/internal/pair-done", body);
    EXPECT_EQ(reply.status, 200) << body;
    EXPECT_EQ(reply.body, kOk) << body;
    EXPECT_FALSE(card_->visible()) << body;
  }
  // The handler returns before the refresh when nothing was paired.
  EXPECT_EQ(refreshes_, 0);
}

// Activity is declared once for each accepted code, even for one whose lifetime is 0 s.
TEST_F(PairingRoutesTest, ACodeOnScreenWakesTheDisplaysEvenWithNoScreenToShowItOn) {
  ASSERT_EQ(showCode({{"code", "123456"}, {"seconds", 0}}).status, 200);
  EXPECT_EQ(activity_, 1);
  ASSERT_EQ(showCode({{"code", "654321"}}).status, 200);
  EXPECT_EQ(activity_, 2);
  // A refused code shows nothing and wakes nothing.
  EXPECT_EQ(showCode({{"code", "12345"}}).status, 400);
  EXPECT_EQ(activity_, 2);
}

TEST_F(PairingRoutesTest, TheCardAnswersForItsOwnSessionOnly) {
  ASSERT_EQ(showCode({{"code", "123456"}, {"name", "Anna"}, {"session", "session-1"}}).status, 200);
  EXPECT_EQ(card_->session(), "session-1");
  EXPECT_TRUE(card_->canAllow());

  // The end of an earlier pairing leaves this card alone.
  EXPECT_EQ(pairDone({{"paired", false}, {"session", "session-0"}}).body, kOk);
  EXPECT_EQ(pairDone({{"paired", false}, {"session", ""}}).body, kOk);
  // Even a success must not turn this card green when it belongs to another session.
  EXPECT_EQ(pairDone({{"paired", true}, {"qr", false}, {"session", "session-0"}}).body, kOk);
  EXPECT_TRUE(card_->visible());
  EXPECT_FALSE(card_->paired());

  EXPECT_EQ(pairDone({{"paired", true}, {"qr", false}, {"session", "session-1"}}).body, kOk);
  EXPECT_TRUE(card_->paired());
  // Once paired, there is nothing left to allow.
  EXPECT_FALSE(card_->canAllow());
  // Replaces the green card without waiting for its timer, and the new card answers to session-2.
  ASSERT_EQ(showCode({{"code", "123456"}, {"session", "session-2"}}).status, 200);
  EXPECT_EQ(pairDone({{"paired", false}, {"session", "session-2"}}).body, kOk);
  EXPECT_FALSE(card_->visible());
}

TEST_F(PairingRoutesTest, AQrPairingReachesThePanelsAndLeavesTheCard) {
  // The model ignores a pairing while no panel watches it, so one has to appear first.
  model_->appear();
  ASSERT_TRUE(spinUntil([&] { return model_->phase().kind == PairingModel::Phase::kFailed; }));
  ASSERT_EQ(showCode({{"code", "123456"}}).status, 200);

  EXPECT_EQ(pairDone({{"paired", true}, {"qr", true}, {"name", "Ben's iPad"}}).body, kOk);
  // The confirmation replaces the failure message, although this model never had a code to show.
  EXPECT_EQ(model_->phase(), PairingModel::Phase::paired("Ben's iPad"));
  EXPECT_TRUE(card_->visible());
  EXPECT_FALSE(card_->paired());
  // A QR pairing adds a device as well, so the list is read again just as for a code pairing.
  EXPECT_EQ(refreshes_, 1);
}

}  // namespace
}  // namespace tavlo
