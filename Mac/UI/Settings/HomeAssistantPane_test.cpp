/*
 * Checks the Home Assistant settings pane at two levels: the string and list rules of its model,
 * called directly, and a whole settings window driven by the object names of its widgets. The
 * window tests store settingsPane before open(), which brings the window up on this pane. Answers
 * from the fake server and from Avahi arrive while the event loop turns, so the tests wait with
 * spinUntil() before they look at the result. What the pane saved is read back through
 * HomeAssistantConfig.
 */
#include "Mac/UI/Settings/HomeAssistantPane.h"

#include <gtest/gtest.h>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <nlohmann/json.hpp>

#include "Mac/HomeAssistant/HomeAssistant.h"
#include "Mac/HomeAssistant/HomeAssistantConfig.h"
#include "Mac/HomeAssistant/testing/FakeHomeAssistant.h"
#include "Mac/Model/testing/AppModelTesting.h"
#include "Mac/UI/Common/Controls.h"
#include "Mac/UI/Settings/IntegrationPanes.h"
#include "Mac/UI/Settings/testing/SettingsWindowTesting.h"
#include "Mac/UI/testing/Screenshot.h"
#include "platform/defaults/defaults.h"
#include "tests/services/avahi.h"
#include "tests/support/wait.h"

namespace tavlo {
namespace {

using json = nlohmann::json;
using testing::SettingsWindowTest;
using testing::spinUntil;

TEST(HomeAssistantPaneModel, NormalisesWhatWasTypedAndOpensOnlyWebPages) {
  using Model = HomeAssistantPaneModel;
  EXPECT_EQ(Model::address("  http://ha.local:8123/ \t"), "http://ha.local:8123");
  EXPECT_EQ(Model::address("ha.local"), "ha.local") << "nothing is added";
  EXPECT_EQ(Model::address("   "), "");
  EXPECT_EQ(Model::token(" abc.def\n"), "abc.def");
  EXPECT_FALSE(Model::canConnect(false, "", "t"));
  EXPECT_FALSE(Model::canConnect(true, "u", "t"));
  EXPECT_TRUE(Model::canConnect(false, " ", " "));
  EXPECT_EQ(Model::tokenPage(""), "http://homeassistant.local:8123/profile/security");
  EXPECT_EQ(Model::tokenPage("https://ha.example"), "https://ha.example/profile/security");
  // The first has a scheme other than http and https, the next two hold no "://" even with the
  // page's path added, and the last has a blank inside.
  for (const char* refused : {"file:///etc", "javascript:alert(1)", "ha.local", "http://a b"}) {
    EXPECT_EQ(Model::tokenPage(refused), std::nullopt) << refused;
  }
  using Option = Model::Option;
  // The displays entity is unknown to the server, so it gets a row labelled with its own id; the
  // game mode entity is already listed and gets no second row.
  EXPECT_EQ(Model::options({{"input_boolean.tv", "TV"}}, "input_boolean.gone", "input_boolean.tv"),
            (std::vector<Option>{{std::nullopt, "None"},
                                 {"input_boolean.tv", "TV"},
                                 {"input_boolean.gone", "input_boolean.gone"}}));
  EXPECT_EQ(Model::status(true, "refused"), "Connected");
  EXPECT_EQ(Model::status(false, std::nullopt), "Connecting\u2026");
  EXPECT_EQ(Model::status(false, "Home Assistant refused the token."),
            "Home Assistant refused the token.");
}

TEST_F(SettingsWindowTest, HomeAssistantConnectsWithATokenAndPicksTheSwitches) {
  testing::FakeHomeAssistant server("the-token");
  server.setStates(json::array(
      {{{"entity_id", "input_boolean.displays"}, {"attributes", {{"friendly_name", "Displays"}}}},
       {{"entity_id", "input_boolean.game"}, {"attributes", {{"friendly_name", "Game"}}}}}));
  ASSERT_TRUE(
      platform::Defaults::standard().set("settingsPane", platform::Plist::string("homeAssistant")));
  open();
  window_->show();
  auto* connect = child<QPushButton>("haConnect");
  ASSERT_TRUE(connect);
  EXPECT_FALSE(connect->isEnabled());
  EXPECT_EQ(child<QLineEdit>("haToken")->echoMode(), QLineEdit::Password);
  child<QPushButton>("haTokenPage")->click();
  EXPECT_EQ(opened_.back(), "http://homeassistant.local:8123/profile/security");

  // The blanks and the slash must be gone from the saved address, which is compared with the bare
  // server.url() further down.
  child<QLineEdit>("haAddress")->setText(QString::fromStdString(" " + server.url() + "/ "));
  child<QLineEdit>("haToken")->setText("wrong");
  ASSERT_TRUE(child<QPushButton>("haConnect")->isEnabled());
  child<QPushButton>("haConnect")->click();
  ASSERT_TRUE(spinUntil([&] { return child("haError") != nullptr; }));
  EXPECT_EQ(child<IconLabel>("haError")->text()->text(), "Home Assistant refused this token.");
  EXPECT_FALSE(HomeAssistantConfig::load()) << "nothing is saved";
  // The form drawn anew shows at the next turn of the event loop.
  ASSERT_TRUE(spinUntil([&] { return child("haError")->isVisible(); }));
  testing::saveScreenshot(*window_, "settings-home-assistant-refused");

  child<QLineEdit>("haToken")->setText("the-token\n");
  child<QPushButton>("haConnect")->click();
  ASSERT_TRUE(spinUntil([&] { return child("haStatus") != nullptr; }));
  auto saved = HomeAssistantConfig::load();
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->url, server.url());
  EXPECT_EQ(HomeAssistantConfig::token(), "the-token");
  ASSERT_TRUE(spinUntil([&] { return homeAssistant_->connected(); }));
  // The label is looked up on each turn and tested for null first, since the status row may be
  // missing or replaced while the pane draws itself again.
  ASSERT_TRUE(spinUntil([&] {
    return child<QLabel>("haStatus") && child<QLabel>("haStatus")->text() == "Connected";
  }));

  auto* displays = child<QComboBox>("haDisplays");
  ASSERT_TRUE(displays);
  ASSERT_EQ(displays->count(), 3);
  EXPECT_EQ(displays->itemText(1), "Displays");
  displays->setCurrentIndex(1);
  // Setting the index from code doesn't make a QComboBox emit activated, which stands for a pick
  // by the user, so the test emits it itself.
  emit displays->activated(1);
  EXPECT_EQ(HomeAssistantConfig::load()->displaysEntity, "input_boolean.displays");
  testing::saveScreenshot(*window_, "settings-home-assistant");

  // Coming back to the pane loads the switches from the saved server again.
  choose("General");
  choose("Home Assistant");
  // Three rows prove that the server's list has arrived: options() makes only two from the saved
  // displays entity alone, "None" and the raw id.
  ASSERT_TRUE(spinUntil([&] {
    return child<QComboBox>("haGameMode") && child<QComboBox>("haGameMode")->count() == 3;
  }));
  EXPECT_EQ(child<QComboBox>("haDisplays")->currentText(), "Displays");

  // The fixture notes the question in opened_, the same list that took the token page's address;
  // until confirmAnswer_ is true the answer is no.
  child<QPushButton>("haDisconnect")->click();
  EXPECT_EQ(opened_.back(), "Disconnect Home Assistant?");
  EXPECT_TRUE(HomeAssistantConfig::load()) << "cancelled: nothing changes";
  confirmAnswer_ = true;
  child<QPushButton>("haDisconnect")->click();
  EXPECT_FALSE(HomeAssistantConfig::load());
  EXPECT_EQ(HomeAssistantConfig::token(), std::nullopt);
  ASSERT_TRUE(child<QLineEdit>("haAddress"));
  // After disconnecting, the form offers the old address again but not the token.
  EXPECT_EQ(child<QLineEdit>("haAddress")->text().toStdString(), server.url());
  EXPECT_EQ(child<QLineEdit>("haToken")->text(), "");
}

TEST(HomeAssistantPaneModel, FoundAddressesComeFromTheServersTxtRecords) {
  using platform::dnssd::FoundService;
  auto server = [](std::vector<std::pair<std::string, std::string>> txt) {
    return FoundService{"Home", "home.local", 8123, std::move(txt)};
  };
  // Of six servers three addresses remain: the first gives its internal_url and not its base_url,
  // the third and fourth have neither key, and the fifth repeats the first. Byte order puts "1"
  // before "A" and "A" before "b".
  EXPECT_EQ(HomeAssistantPaneModel::foundAddresses({
                server({{"base_url", "http://b.local:8123"},
                        {"internal_url", "http://192.168.1.20:8123"}}),
                server({{"base_url", "http://b.local:8123"}}),
                server({{"version", "2024.1"}}),
                server({}),
                server({{"internal_url", "http://192.168.1.20:8123"}}),
                server({{"internal_url", "http://Attic.local:8123"}}),
            }),
            (std::vector<std::string>{"http://192.168.1.20:8123", "http://Attic.local:8123",
                                      "http://b.local:8123"}));
  EXPECT_TRUE(HomeAssistantPaneModel::foundAddresses({}).empty());
}

TEST_F(SettingsWindowTest, HomeAssistantOffersTheServersFoundOnTheNetwork) {
  test_services::PrivateAvahi avahi;
  ASSERT_TRUE(avahi.start_bus());
  auto started = avahi.start_avahi();
  ASSERT_TRUE(started) << started.error().message;
  ASSERT_TRUE(avahi.publish("_home-assistant._tcp",
                            {"Home",
                             "",
                             8123,
                             {"location_name=Home", "base_url=http://homeassistant.local:8123",
                              "internal_url=http://192.168.1.20:8123", "version=2024.12.1"}}));
  ASSERT_TRUE(avahi.publish("_home-assistant._tcp",
                            {"Cabin", "", 8124, {"base_url=http://cabin.local:8123"}}));
  ASSERT_TRUE(
      platform::Defaults::standard().set("settingsPane", platform::Plist::string("homeAssistant")));
  open();
  window_->show();
  child<QLineEdit>("haAddress")->setText("typed");
  // Titles of the buttons in the found row, or an empty list when the row is absent or hidden.
  // isVisibleTo() doesn't depend on the window itself being on screen.
  auto buttons = [&] {
    std::vector<std::string> titles;
    if (auto* row = child("haFound"); row && row->isVisibleTo(window_.get())) {
      for (auto* button : row->findChildren<QPushButton*>()) {
        titles.push_back(button->text().toStdString());
      }
    }
    return titles;
  };
  const std::vector<std::string> both = {"http://192.168.1.20:8123", "http://cabin.local:8123"};
  // Services can turn up one at a time, so the wait is for the full list in its sorted order; Home
  // shows up by its internal_url, Cabin by the only address it has.
  ASSERT_TRUE(spinUntil([&] { return buttons() == both; })) << avahi.avahi_log();
  testing::saveScreenshot(*window_, "settings-home-assistant-found");

  // Picking one replaces what was typed and connects nothing.
  child("haFound")->findChildren<QPushButton*>()[1]->click();
  EXPECT_EQ(child<QLineEdit>("haAddress")->text(), "http://cabin.local:8123");
  EXPECT_FALSE(HomeAssistantConfig::load());

  // Servers going away take their buttons with them, and the last one the row.
  avahi.unpublish();
  ASSERT_TRUE(spinUntil([&] { return buttons().empty(); }));
  // An empty list could also mean a visible row without buttons, so the row's hidden state is
  // checked on its own.
  EXPECT_FALSE(child("haFound")->isVisibleTo(window_.get()));
}

}  // namespace
}  // namespace tavlo
