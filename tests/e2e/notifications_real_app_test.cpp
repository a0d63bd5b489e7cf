// The Mac's notifications from the phone, through the real daemon to the real app: the feed of
// the notification database in the shared home folder, and the actions, which find no
// Notification Center on this machine.

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "Mac/Notifications/testing/NotificationDatabase.h"
#include "tests/e2e/real_mac.h"

namespace tavlo::e2e {
namespace {

using nlohmann::json;
using Record = testing::NotificationDatabase::Record;

TEST(NotificationsOnRealMac, ThePhoneReadsTheFeedAndOpeningFallsBackToTheApp) {
  RealMac mac({}, [](const std::string& home) {
    testing::NotificationDatabase database(home);
    Record lunch;
    lunch.id = 7;
    lunch.title = "Lunch?";
    lunch.body = "Are you free at noon";
    Record cleared = lunch;
    cleared.id = 8;
    cleared.shown = false;
    database.add({lunch, cleared});
  });
  ASSERT_TRUE(mac.ready());
  auto phone = mac.phone();
  ASSERT_TRUE(phone);
  PairedPhone paired = pair_elevated(mac, *phone);
  auto send = [&](const std::string& method, const std::string& path, const std::string& body) {
    auto headers = paired.headers();
    if (!body.empty()) headers.push_back({"content-type", "application/json"});
    auto reply = phone->request(method, path, headers, body);
    EXPECT_TRUE(reply) << path;
    return reply ? std::make_pair(int(reply->status), json::parse(reply->body, nullptr, false))
                 : std::make_pair(0, json());
  };

  auto [status, feed] = send("GET", "/api/notifications?since=3", "");
  ASSERT_EQ(status, 200) << feed;
  ASSERT_EQ(feed["items"].size(), 1u) << feed;
  EXPECT_EQ(feed["items"][0]["title"], "Lunch?");
  EXPECT_EQ(feed["items"][0]["app"], "org.example.Mail");
  EXPECT_EQ(feed["latest"], 7);

  EXPECT_EQ(send("POST", "/api/notifications/open", R"({"id":7})"),
            std::make_pair(200, json{{"ok", true}, {"clicked", false}}));
  EXPECT_EQ(send("GET", "/api/notifications/actions?id=7", "").first, 404);
  EXPECT_EQ(send("POST", "/api/notifications/act", R"({"id":8,"action":"Archive"})"),
            std::make_pair(404, json{{"error", "That notification isn't on the Mac any more."}}));
}

}  // namespace
}  // namespace tavlo::e2e
