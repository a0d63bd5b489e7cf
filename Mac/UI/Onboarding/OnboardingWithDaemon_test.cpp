// The setup assistant against the real daemon: it reads what this Mac offers from the daemon, and
// our test phone pairs by the QR code on its pair page. This process serves the app's pairing
// routes, so the daemon reports the pairing here as it does to the app.

#include <future>
#include <memory>
#include <regex>
#include <string>

#include <gtest/gtest.h>
#include <QTimer>
#include <nlohmann/json.hpp>

#include "Mac/API/LocalAPI.h"
#include "Mac/Model/AppModel.h"
#include "Mac/Model/DaemonClient.h"
#include "Mac/Model/testing/AppModelTesting.h"
#include "Mac/Pairing/PairingCard.h"
#include "Mac/Pairing/PairingModel.h"
#include "Mac/Pairing/PairingRoutes.h"
#include "Mac/UI/Onboarding/Onboarding.h"
#include "Mac/UI/Onboarding/OnboardingWindow.h"
#include "Mac/UI/Pairing/testing/QrReader.h"
#include "Mac/UI/testing/Screenshot.h"
#include "platform/defaults/defaults.h"
#include "tests/e2e/paired_home.h"
#include "tests/phone/https_client.h"
#include "tests/phone/phone_key.h"
#include "tests/support/programs.h"
#include "tests/support/temp_home.h"
#include "tests/support/wait.h"

namespace tavlo {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using Step = Onboarding::Step;
using testing::spinUntil;

// The parts come up in the order they depend on each other: the daemon, the client, the app model,
// the local API with the pairing routes, and the flow with its window last. Each server is waited
// for before anything calls it.
TEST(OnboardingWithDaemon, ReadsThisMacAndMovesOnOnceThePhonePairs) {
  testing::ensureWidgetApplication();
  testing::TempHome home;
  testing::TempDir tools;
  // One access code is shared by the client and the local API.
  std::string code = e2e::access_code_of(home.path());
  testing::Daemon daemon(home.path(), testing::EnvChanges{{"TAVLO_TOOLS_DIR", tools.path()}});
  ASSERT_TRUE(daemon.wait_ready(loopback::kDefaultPhonePort))
      << daemon.process().out() << daemon.process().err();
  // The pin is taken from the daemon's output; the phone below connects over TLS with it.
  std::string pin = testing::pin_in(daemon.process().out());
  DaemonClient client({loopback::kDaemonPort, [code] { return code; }});

  AppModel::Options options;
  options.services = std::make_shared<testing::RecordingServices>();
  options.daemon = &client;
  // An hour is far longer than the test, so the new phone has to reach the model through the
  // refresh callback given to the routes.
  options.refreshInterval = 1h;
  AppModel model(options);
  ASSERT_TRUE(spinUntil([&] { return model.server().running(); }));

  LocalAPI api(LocalAPI::Options{loopback::kLocalApiPort, [code] { return code; }, 30s, 3s});
  PairingCard card{PairingCard::Options{}};
  PairingModel::Options pairingOptions;
  pairingOptions.daemon = &client;
  PairingModel pairing(pairingOptions);
  PairingRoutes::registerRoutes(api, {card, pairing, [&model] { model.server().refresh(); }});
  api.start();
  ASSERT_TRUE(testing::wait_for_port(loopback::kLocalApiPort));

  // Saved before the flow is made, because the flow reads its step when it is built. Step 2 is the
  // integrations page, so a single next() leads to the pair page.
  ASSERT_TRUE(platform::Defaults::standard().set("onboardingStep", platform::Plist::integer(2)));
  Onboarding::Options flowOptions;
  flowOptions.fetch = Onboarding::fetchFrom(client);
  std::chrono::milliseconds waited{0};
  // The 1.6 s before the last page pass at once here.
  flowOptions.schedule = [&](std::chrono::milliseconds delay, std::function<void()> work) {
    waited = delay;
    // Even with no delay the work runs from the event loop, after the caller has returned.
    QTimer::singleShot(0, std::move(work));
  };
  Onboarding flow(flowOptions);
  OnboardingWindow window(flow, model, pairing, {});
  window.show();

  // The daemon's report, with the app's part missing: no app serves /internal/capabilities.
  ASSERT_TRUE(spinUntil([&] { return flow.capabilities().has_value(); }));
  EXPECT_FALSE(flow.capabilities()->macApp);
  EXPECT_FALSE(flow.capabilities()->terminal.available.empty());
  // Just the last entry is compared, so other terminals may be listed before it.
  EXPECT_EQ(flow.capabilities()->terminal.available.back(), "shell");
  testing::saveScreenshot(window, "onboarding-integrations-daemon");

  flow.next();
  ASSERT_TRUE(spinUntil([&] { return pairing.phase().kind == PairingModel::Phase::kReady; }));
  auto shot = testing::saveScreenshot(window, "onboarding-pair-daemon");
  auto read = testing::readQrCodes(shot);
  // The picture must hold exactly one code, and it must read as the model's current link.
  ASSERT_EQ(read, std::vector<std::string>{pairing.link()});
  std::smatch secret;
  // Group 1 is the secret without its "&s=" prefix, which is what the proof is computed from.
  ASSERT_TRUE(std::regex_search(read[0], secret, std::regex("&s=([A-Za-z0-9_-]+)"))) << read[0];

  phone::PhoneKey key;
  json finish = {{"proof", phone::invite_proof(secret[1].str(), key.public_point())},
                 {"seKey", key.public_key_base64()},
                 {"phoneId", "phone-1"},
                 {"name", "Anna"},
                 {"kind", "iphone"}};
  // The request runs on its own thread, so this one can keep handling events while the daemon
  // reports the pairing. A status of 0 means no connection or no reply. If a check fails early,
  // the future's destructor waits for the thread before the locals it refers to are gone.
  auto sent = std::async(std::launch::async, [&]() -> unsigned {
    phone::HttpsClient::TlsOptions tls;
    tls.pin = pin;
    auto phone = phone::HttpsClient::connect_tls(loopback::kDefaultPhonePort, tls);
    if (!phone) return 0;
    auto reply = (*phone)->request("POST", "/api/pair/finish",
                                   {{"content-type", "application/json"}}, finish.dump());
    return reply ? reply->status : 0;
  });
  // A wait of 0 s only polls, so events are handled between the tries.
  ASSERT_TRUE(spinUntil([&] { return sent.wait_for(0s) == std::future_status::ready; }));
  ASSERT_EQ(sent.get(), 200u);

  ASSERT_TRUE(spinUntil([&] { return flow.step() == Step::done; }));
  EXPECT_EQ(waited, 1600ms);
  ASSERT_EQ(model.devices().list().size(), 1u);
  EXPECT_EQ(model.devices().list()[0].name, "Anna");
  testing::saveScreenshot(window, "onboarding-done-daemon");
}

}  // namespace
}  // namespace tavlo
