// The pair window and the pairing-code card against the real daemon. This process serves the
// app's local API with the pairing routes, so the daemon shows its codes and reports its pairings
// here as it does to the app; our test phone pairs by what the screens show, once the card's
// "Allow" is clicked.

#include <future>
#include <memory>
#include <regex>
#include <string>

#include <gtest/gtest.h>
#include <QApplication>
#include <QGuiApplication>
#include <QLabel>
#include <QMouseEvent>
#include <QTimer>
#include <nlohmann/json.hpp>

#include "Mac/API/LocalAPI.h"
#include "Mac/Model/DaemonClient.h"
#include "Mac/Model/testing/AppModelTesting.h"
#include "Mac/Pairing/PairingCard.h"
#include "Mac/Pairing/PairingModel.h"
#include "Mac/Pairing/PairingRoutes.h"
#include "Mac/UI/Pairing/PairWindow.h"
#include "Mac/UI/Pairing/PairingCardWindows.h"
#include "Mac/UI/Pairing/testing/QrReader.h"
#include "Mac/UI/testing/Screenshot.h"
#include "tests/e2e/paired_home.h"
#include "tests/phone/https_client.h"
#include "tests/phone/phone_key.h"
#include "tests/support/files.h"
#include "tests/support/programs.h"
#include "tests/support/temp_home.h"
#include "tests/support/wait.h"

namespace tavlo {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using Phase = PairingModel::Phase;
using testing::spinUntil;

class PairingWithDaemonTest : public ::testing::Test {
 protected:
  PairingWithDaemonTest() {
    testing::ensureWidgetApplication();
    code_ = e2e::access_code_of(home_.path());
    daemon_ = std::make_unique<testing::Daemon>(
        home_.path(), testing::EnvChanges{{"TAVLO_TOOLS_DIR", tools_.path()}});
    api_ = std::make_unique<LocalAPI>(
        LocalAPI::Options{loopback::kLocalApiPort, [this] { return code_; },
                          std::chrono::seconds(30), std::chrono::seconds(3)});
    client_ = std::make_unique<DaemonClient>(
        DaemonClient::Options{loopback::kDaemonPort, [this] { return code_; }});

    // The card's timers run `timeScale` times faster than asked.
    PairingCard::Options cardOptions;
    cardOptions.schedule = [this](std::chrono::milliseconds delay, std::function<void()> work) {
      QTimer::singleShot(delay / timeScale_, card_.get(), std::move(work));
    };
    cardOptions.daemon = client_.get();
    cardOptions.declareActivity = [this] { ++activity_; };
    card_ = std::make_unique<PairingCard>(cardOptions);
    PairingModel::Options modelOptions;
    modelOptions.daemon = client_.get();
    model_ = std::make_unique<PairingModel>(modelOptions);
    PairingRoutes::registerRoutes(*api_, {*card_, *model_, [this] { ++refreshes_; }});
    api_->start();
    windows_ = std::make_unique<PairingCardWindows>(*card_);
  }

  ~PairingWithDaemonTest() override {
    // The daemon's word that a pairing ended may still be in the routes as a test ends, waiting
    // for this thread, which therefore keeps running its events while the local API stops.
    auto stopped = std::async(std::launch::async, [this] { api_.reset(); });
    spinUntil([&] { return stopped.wait_for(0s) == std::future_status::ready; });
    stopped.get();
  }

  void SetUp() override {
    ASSERT_TRUE(daemon_->wait_ready(loopback::kDefaultPhonePort))
        << daemon_->process().out() << daemon_->process().err();
    ASSERT_TRUE(testing::wait_for_port(loopback::kLocalApiPort));
    pin_ = testing::pin_in(daemon_->process().out());
  }

  // One request of the phone, sent from another thread while this one serves the screens.
  phone::HttpReply phoneCall(const std::string& target, const json& body) {
    auto sent = phoneCallLater(target, body);
    return await(sent);
  }
  // The same, left running: a finish by code waits for the card's decision.
  std::future<phone::HttpReply> phoneCallLater(const std::string& target, const json& body) {
    return std::async(std::launch::async, [this, target, body]() -> phone::HttpReply {
      phone::HttpsClient::TlsOptions options;
      options.pin = pin_;
      auto phone = phone::HttpsClient::connect_tls(loopback::kDefaultPhonePort, options);
      if (!phone) return {};
      auto reply =
          (*phone)->request("POST", target, {{"content-type", "application/json"}}, body.dump());
      return reply ? *reply : phone::HttpReply{};
    });
  }
  phone::HttpReply await(std::future<phone::HttpReply>& reply) {
    EXPECT_TRUE(spinUntil([&] { return reply.wait_for(0s) == std::future_status::ready; }));
    return reply.get();
  }
  // Whether the daemon has said `count` times that a finish waits for the Mac's user.
  bool finishWaits(int count) {
    return spinUntil([&] {
      return testing::countOf(daemon_->process().out(), "waiting for the Mac's user") >= count;
    });
  }
  // A click at `point` of the first card on screen.
  void click(QPoint point) {
    QMouseEvent press(QEvent::MouseButtonPress, QPointF(point), QPointF(point), Qt::LeftButton,
                      Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(windows_->windows().front(), &press);
  }

  // Starts a code pairing as the phone app does; the daemon's reply.
  json startCodePairing(const std::string& name) {
    auto reply = phoneCall("/api/pair/start", {{"name", name}, {"kind", "iphone"}});
    EXPECT_EQ(reply.status, 200u) << reply.body;
    return json::parse(reply.body, nullptr, false);
  }

  testing::TempHome home_;
  testing::TempDir tools_;
  std::string code_;
  std::string pin_;
  std::unique_ptr<testing::Daemon> daemon_;
  std::unique_ptr<LocalAPI> api_;
  std::unique_ptr<DaemonClient> client_;
  int timeScale_ = 1;
  std::unique_ptr<PairingCard> card_;
  std::unique_ptr<PairingModel> model_;
  std::unique_ptr<PairingCardWindows> windows_;
  int refreshes_ = 0;
  int activity_ = 0;
};

TEST_F(PairingWithDaemonTest, APhonePairsByTheQrCodeOnThePairWindow) {
  auto window = PairWindow::create(*model_);
  window->show();
  ASSERT_TRUE(spinUntil([&] { return model_->phase().kind != Phase::kLoading; }));
  ASSERT_EQ(model_->phase(), Phase::ready());
  auto shot = testing::saveScreenshot(*window, "pair-window-daemon");

  // What the phone's camera reads is the daemon's invite link.
  auto read = testing::readQrCodes(shot);
  ASSERT_EQ(read, std::vector<std::string>{model_->link()});
  std::smatch secret;
  ASSERT_TRUE(
      std::regex_search(read[0], secret, std::regex("^tavlo://pair\\?v=1&.*&s=([A-Za-z0-9_-]+)")))
      << read[0];

  phone::PhoneKey key;
  auto paired = phoneCall("/api/pair/finish",
                          {{"proof", phone::invite_proof(secret[1].str(), key.public_point())},
                           {"seKey", key.public_key_base64()},
                           {"phoneId", "phone-1"},
                           {"name", "Anna"},
                           {"kind", "iphone"}});
  ASSERT_EQ(paired.status, 200u) << paired.body;
  ASSERT_TRUE(spinUntil([&] { return model_->phase().kind == Phase::kPaired; }));
  EXPECT_EQ(model_->phase(), Phase::paired("Anna"));
  EXPECT_EQ(window->findChild<QLabel*>("pairedTitle")->text(), "Paired with Anna");
  EXPECT_EQ(refreshes_, 1);
  EXPECT_FALSE(card_->visible());
  testing::saveScreenshot(*window, "pair-window-paired-daemon");
}

TEST_F(PairingWithDaemonTest, ACodePairingShowsTheCodeAndPairsOnceAllowedOnTheCard) {
  json start = startCodePairing("Work iPhone");
  ASSERT_TRUE(card_->visible());
  EXPECT_EQ(activity_, 1);
  ASSERT_EQ(qsizetype(windows_->windows().size()), QGuiApplication::screens().size());
  EXPECT_EQ(card_->code(), phone::expected_pairing_code(start.value("nonce", ""), pin_));
  EXPECT_EQ(card_->session(), start.value("session", ""));
  EXPECT_EQ(card_->subtitle(), "Enter this code on Work iPhone");
  EXPECT_EQ(card_->bottomLine(), "Expires in 2 minutes  \u00b7  Click to dismiss");
  EXPECT_TRUE(card_->canAllow());
  auto* window = windows_->windows().front();
  EXPECT_TRUE(window->isVisible());
  EXPECT_TRUE(window->windowFlags() & Qt::WindowStaysOnTopHint);
  EXPECT_EQ(window->geometry().topLeft() + QPoint(260, 150), window->screen()->geometry().center());
  testing::saveScreenshot(*window, "pairing-card");

  // The phone sends the code; nothing pairs until the user clicks "Allow".
  phone::PhoneKey key;
  auto finished = phoneCallLater("/api/pair/finish", {{"session", start.value("session", "")},
                                                      {"code", card_->code()},
                                                      {"seKey", key.public_key_base64()},
                                                      {"phoneId", "phone-2"}});
  ASSERT_TRUE(finishWaits(1));
  EXPECT_EQ(refreshes_, 0);
  click(PairingCardWindows::allowButton().center());
  auto reply = await(finished);
  ASSERT_EQ(reply.status, 200u) << reply.body;
  ASSERT_TRUE(spinUntil([&] { return card_->paired(); }));
  EXPECT_TRUE(card_->allowed());
  EXPECT_EQ(card_->subtitle(), "It can now reach your Mac.");
  testing::saveScreenshot(*windows_->windows().front(), "pairing-card-paired");
  EXPECT_EQ(refreshes_, 1);
  // Green for 1.6 s, then gone.
  ASSERT_TRUE(spinUntil([&] { return !card_->visible(); }));
  EXPECT_TRUE(windows_->windows().empty());
}

TEST_F(PairingWithDaemonTest,
       AllowedBeforeThePhoneSendsTheCodeTheCardSaysSoAndThePhonePairsAtOnce) {
  json start = startCodePairing("Anna");
  click(PairingCardWindows::allowButton().center());
  ASSERT_TRUE(spinUntil([&] { return card_->allowed(); }));
  testing::saveScreenshot(*windows_->windows().front(), "pairing-card-allowed");
  phone::PhoneKey key;
  auto reply = phoneCall("/api/pair/finish", {{"session", start.value("session", "")},
                                              {"code", card_->code()},
                                              {"seKey", key.public_key_base64()},
                                              {"phoneId", "phone-3"}});
  EXPECT_EQ(reply.status, 200u) << reply.body;
}

TEST_F(PairingWithDaemonTest, ClickingTheCardAwayDeclinesThePairingTheDaemonWaitsOn) {
  json start = startCodePairing("Anna");
  phone::PhoneKey key;
  auto finished = phoneCallLater("/api/pair/finish", {{"session", start.value("session", "")},
                                                      {"code", card_->code()},
                                                      {"seKey", key.public_key_base64()},
                                                      {"phoneId", "phone-4"}});
  ASSERT_TRUE(finishWaits(1));
  click(QPoint(40, 150));
  EXPECT_FALSE(card_->visible());
  auto reply = await(finished);
  EXPECT_EQ(reply.status, 403u);
  EXPECT_EQ(reply.body, R"({"error":"The pairing was declined on the Mac."})");
  EXPECT_EQ(refreshes_, 0);
}

TEST_F(PairingWithDaemonTest, TheCardGoesWhenClickedWhenTheCodeRunsOutOrWhenTheTriesAreUsedUp) {
  startCodePairing("Anna");
  ASSERT_FALSE(windows_->windows().empty());
  QMouseEvent click(QEvent::MouseButtonPress, QPointF(260, 150), QPointF(260, 150), Qt::LeftButton,
                    Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(windows_->windows().front(), &click);
  EXPECT_FALSE(card_->visible());
  EXPECT_TRUE(windows_->windows().empty());

  // Five wrong codes end the pairing: the daemon says so and the card goes at once.
  json start = startCodePairing("Anna");
  ASSERT_TRUE(card_->visible());
  std::string wrong = card_->code() == "000000" ? "000001" : "000000";
  for (int i = 0; i < 5; ++i) {
    phoneCall("/api/pair/finish", {{"session", start.value("session", "")}, {"code", wrong}});
  }
  ASSERT_TRUE(spinUntil([&] { return !card_->visible(); }));
  EXPECT_EQ(refreshes_, 0);

  // The code's 120 s, a thousand times faster.
  timeScale_ = 1000;
  startCodePairing("Anna");
  ASSERT_TRUE(card_->visible());
  ASSERT_TRUE(spinUntil([&] { return !card_->visible(); }));
  EXPECT_TRUE(windows_->windows().empty());
}

}  // namespace
}  // namespace tavlo
