// The Mac's notifications from the phone, through the real daemon to the real app: the feed of
// the notification database in the shared home folder, what programs post on the session bus,
// and the actions, which find no Notification Center on this machine.

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "Mac/Notifications/testing/NotificationDatabase.h"
#include "platform/notifications/testing/session_bus.h"
#include "tests/e2e/real_mac.h"
#include "tests/phone/live_message.h"
#include "tests/phone/ws_client.h"
#include "tests/support/files.h"
#include "tests/support/wait.h"

namespace tavlo::e2e {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using Record = testing::NotificationDatabase::Record;

// One notification is shown and one is not. The feed, opening and the two action calls are each
// checked against that pair.
TEST(NotificationsOnRealMac, ThePhoneReadsTheFeedAndOpeningFallsBackToTheApp) {
  RealMac mac({}, [](const std::string& home) {
    testing::NotificationDatabase database(home);
    Record lunch;
    lunch.id = 7;
    lunch.title = "Lunch?";
    lunch.body = "Are you free at noon";
    // The copy differs from the first record only in its id and in not being shown, so whatever
    // the feed does differently with 8 comes from that flag.
    Record cleared = lunch;
    cleared.id = 8;
    cleared.shown = false;
    database.add({lunch, cleared});
  });
  ASSERT_TRUE(mac.ready());
  auto phone = mac.phone();
  ASSERT_TRUE(phone);
  PairedPhone paired = pair_elevated(mac, *phone);
  // Returns the status with the parsed body. A request that gets no reply is recorded as a failure
  // and gives status 0 with null, so the comparisons below fail without reading an empty reply.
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
  // Record 8 is missing from the list and does not raise "latest" either, which stays at 7
  // although 8 is the higher id.
  ASSERT_EQ(feed["items"].size(), 1u) << feed;
  EXPECT_EQ(feed["items"][0]["title"], "Lunch?");
  EXPECT_EQ(feed["items"][0]["app"], "org.example.Mail");
  EXPECT_EQ(feed["latest"], 7);

  // The pair compares the status and the whole body, so an extra member in the reply would fail
  // too. "clicked" is false although the call succeeds.
  EXPECT_EQ(send("POST", "/api/notifications/open", R"({"id":7})"),
            std::make_pair(200, json{{"ok", true}, {"clicked", false}}));
  EXPECT_EQ(send("GET", "/api/notifications/actions?id=7", "").first, 404);
  // Record 8 is in the database but not shown, and acting on it gets the same 404 status as asking
  // for the actions of 7.
  EXPECT_EQ(send("POST", "/api/notifications/act", R"({"id":8,"action":"Archive"})"),
            std::make_pair(404, json{{"error", "That notification isn't on the Mac any more."}}));
}

// notify-send on the Mac, with a notification server on the session bus as a desktop has: the
// phone finds it in the list and on the live topic, and the server still shows it.
TEST(NotificationsOnRealMac, WhatProgramsPostReachesTheListAndTheLiveTopic) {
  // The bus must run first, as the server and the app both need its address. Destruction goes the
  // other way round, so the app's side ends before the server and the bus do.
  platform::notifications::testing::PrivateSessionBus bus;
  ASSERT_TRUE(bus.start());
  platform::notifications::testing::FakeNotificationServer server;
  ASSERT_TRUE(server.start(bus.address()));
  RealMac mac({{"DBUS_SESSION_BUS_ADDRESS", bus.address()}});
  ASSERT_TRUE(mac.ready());
  auto logText = [&] {
    return testing::readText(std::filesystem::path(mac.home()) / "Library/Logs/Tavlo.log");
  };
  // A D-Bus message is not replayed to a listener that comes later, so nothing may be posted until
  // the log says that the app listens.
  ASSERT_TRUE(testing::eventually([&] {
    return logText().find("notifications: listening on the session bus") != std::string::npos;
  })) << logText();
  auto phone = mac.phone();
  ASSERT_TRUE(phone);
  PairedPhone paired = pair_elevated(mac, *phone);
  auto feed = [&] {
    auto reply = phone->request("GET", "/api/notifications", paired.headers(), "");
    EXPECT_TRUE(reply && reply->status == 200u) << (reply ? reply->body : "");
    return reply ? json::parse(reply->body, nullptr, false) : json();
  };
  // The list starts empty, so the single item awaited further down can only be the one posted
  // here.
  EXPECT_EQ(feed()["items"], json::array());

  auto notify = [&](const std::string& title, const std::string& body) {
    // The command gets the private bus's address, so it posts to the test's own server and not to
    // a desktop's.
    testing::Process send("/usr/bin/notify-send", {"--app-name=Chat", title, body},
                          {{"DBUS_SESSION_BUS_ADDRESS", bus.address()}});
    EXPECT_EQ(send.wait_exit(20s), 0) << send.err();
  };
  notify("Lunch?", "Are you free at noon");
  json items;
  // The predicate stores each feed it reads, so the checks after the wait look at the very list
  // that ended it.
  ASSERT_TRUE(testing::eventually([&] { return (items = feed()["items"]).size() == 1; }));
  EXPECT_EQ(items[0]["title"], "Lunch?");
  EXPECT_EQ(items[0]["body"], "Are you free at noon");
  EXPECT_EQ(items[0]["app"], "Chat");

  // The live topic carries what comes next.
  phone::WsClient::Options options;
  options.pin = mac.pin();
  options.headers = paired.headers();
  auto live = phone::WsClient::connect(loopback::kDefaultPhonePort, "/ws/live", options);
  ASSERT_TRUE(live) << live.error().message;
  ASSERT_TRUE((*live)->send_text(R"({"subscribe":["notifications"]})"));
  ASSERT_TRUE((*live)->send_text(json{{"elevation", paired.elevation}}.dump()));
  // The loop has two phases: wait for a first message with "items", post "Build done", then look
  // for that title in a later message. Posting only after the first list shows that the topic
  // already delivers. Text messages and other topics also count towards the 40.
  bool sent = false;
  bool carried = false;
  for (int message = 0; message < 40 && !carried; ++message) {
    auto next = (*live)->next(10s);
    ASSERT_TRUE(next);
    if (!next->binary) continue;
    auto read = phone::read_live_message(next->data);
    ASSERT_TRUE(read);
    if (read->topic != "notifications") continue;
    auto value = json::parse(read->payload, nullptr, false);
    if (!sent && value.contains("items")) {
      notify("Build done", "All green");
      sent = true;
      continue;
    }
    // A message that comes before the post never counts. The search covers the whole JSON text, so
    // the title may stand anywhere in it.
    carried = sent && value.dump().find("Build done") != std::string::npos;
  }
  EXPECT_TRUE(carried);
  // Exact equality checks that both notifications reached the server, once each and in the order
  // posted.
  EXPECT_EQ(server.shown(), (std::vector<std::string>{"Lunch?", "Build done"}));
}

}  // namespace
}  // namespace tavlo::e2e
