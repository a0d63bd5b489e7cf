/*
 * Checks the recorder against its real reader: notifications are written with `record` and read
 * back through the feed's route, so both must agree on the tables, the property list and the
 * dates. Rows are also counted with plain SQL where the feed's answer alone couldn't tell a
 * deleted record from a hidden one. The last test calls `start` on the shared recorder, whose
 * state lasts as long as the process.
 */
#include "Mac/Notifications/NotificationRecorder.h"

#include <sqlite3.h>

#include <chrono>
#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "Mac/Notifications/NotificationsFeed.h"
#include "Mac/Notifications/testing/NotificationRoutes.h"
#include "tests/support/scoped_env.h"

namespace tavlo {
namespace {

using namespace std::chrono_literals;
using platform::notifications::Posted;
using Record = testing::NotificationDatabase::Record;

// `ago` moves the post into the past, so that a test can make a record that is already too old to
// be listed.
Posted posted(std::string app, std::string entry, std::string title, std::string body,
              std::chrono::system_clock::duration ago = 0s) {
  return Posted{std::move(app), std::move(entry), std::move(title), std::move(body),
                std::chrono::system_clock::now() - ago};
}

int64_t rows(const std::string& path) {
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  sqlite3_stmt* statement = nullptr;
  sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM record", -1, &statement, nullptr);
  sqlite3_step(statement);
  int64_t count = sqlite3_column_int64(statement, 0);
  // The statement goes first, because sqlite3_close refuses a connection that still has one.
  sqlite3_finalize(statement);
  sqlite3_close(db);
  return count;
}

class NotificationRecorderTest : public testing::NotificationRoutesTest {
 protected:
  NotificationRecorderTest() : NotificationRoutesTest("home", NotificationsFeed::registerRoutes) {}
};

// What programs post is read back by the feed as the Mac's own notifications, beside those
// already there, under the program's desktop-file id when it gave one.
TEST_F(NotificationRecorderTest, WhatProgramsPostIsListedByTheFeed) {
  Record shown;
  shown.id = 5;
  shown.title = "Earlier";
  database_.add({shown});
  install("org.example.Chat", "Chat");
  const auto path = NotificationsFeed::databasePath();
  ASSERT_TRUE(NotificationRecorder::record(
      path, posted("Chat", "org.example.Chat", "Lunch?", "Are you free at noon")));
  ASSERT_TRUE(NotificationRecorder::record(path, posted("notify-send", "", "Build done", "")));
  // Neither a title nor a body: nothing to list, nothing kept.
  ASSERT_TRUE(NotificationRecorder::record(path, posted("notify-send", "", "", "")));

  // `since` is exclusive, so the record with id 5 is left out and only the two new ones come back.
  auto reply = get("/api/notifications?since=5");
  ASSERT_EQ(reply.status, 200) << reply.body;
  auto feed = reply.json();
  ASSERT_EQ(feed["items"].size(), 2u) << feed;
  // The feed lists the latest delivered first, the reverse of the order they were recorded in.
  const auto& build = feed["items"][0];
  const auto& lunch = feed["items"][1];
  EXPECT_EQ(build["title"], "Build done");
  // Without a desktop-file id the program's name is the identifier. No installed entry matches it,
  // so the feed uses it as the app's name too and gives no path.
  EXPECT_EQ(build["bundle"], "notify-send");
  EXPECT_EQ(build["app"], "notify-send");
  EXPECT_FALSE(build.contains("appPath"));
  EXPECT_EQ(lunch["title"], "Lunch?");
  EXPECT_EQ(lunch["body"], "Are you free at noon");
  EXPECT_EQ(lunch["bundle"], "org.example.Chat");
  EXPECT_EQ(lunch["app"], "Chat");
  EXPECT_EQ(lunch["appPath"], entryPath("org.example.Chat"));
  // New ids come after every earlier one.
  EXPECT_GT(lunch["id"].get<int64_t>(), 5);
  EXPECT_GT(build["id"].get<int64_t>(), lunch["id"].get<int64_t>());
  EXPECT_EQ(feed["latest"], build["id"]);
  // Shows that the offset the recorder subtracts is the one the feed adds; with only one of them
  // applied, the date would be about 31 years off.
  EXPECT_NEAR(
      lunch["date"].get<double>(),
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count(),
      60);
}

TEST_F(NotificationRecorderTest, MakesTheDatabaseAndDropsWhatTheFeedNoLongerLists) {
  // With the folder gone too, `record` has to make the folder, the file and the tables.
  std::filesystem::remove_all(std::filesystem::path(database_.path()).parent_path());
  const auto path = NotificationsFeed::databasePath();
  // Past the 72 hours already, yet kept, since the recorder counts its cutoff from the record
  // being written.
  ASSERT_TRUE(NotificationRecorder::record(path, posted("Mail", "", "Old", "", 80h)));
  EXPECT_EQ(rows(path), 1);
  // This one moves the cutoff to 72 hours ago, which deletes the 80-hour-old record; the one row
  // left is the new one.
  ASSERT_TRUE(NotificationRecorder::record(path, posted("Mail", "", "New", "")));
  EXPECT_EQ(rows(path), 1);
  auto feed = get("/api/notifications").json();
  ASSERT_EQ(feed["items"].size(), 1u);
  EXPECT_EQ(feed["items"][0]["title"], "New");
}

// Without a session bus nothing is recorded; the reply says so instead of asking for a
// permission this computer doesn't have.
TEST_F(NotificationRecorderTest, WithoutASessionBusTheFeedSaysWhy) {
  // The feed gives the recorder's problem only when it can't open or query the database; with a
  // readable one it would answer 200.
  std::filesystem::remove(database_.path());
  testing::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", nullptr);
  testing::ScopedEnv runtime("XDG_RUNTIME_DIR", nullptr);
  // Works once per process, so no earlier test may have started the shared recorder.
  NotificationRecorder::shared().start();
  EXPECT_EQ(NotificationRecorder::shared().problem(), "there's no session bus to hear them on");
  auto reply = get("/api/notifications");
  EXPECT_EQ(reply.status, 503);
  EXPECT_EQ(reply.json()["error"],
            "Tavlo can't read this Mac's notifications: there's no session bus to hear them on.");
  // `start` gave up before making the database, and the feed opens it read-only, which creates
  // nothing.
  EXPECT_FALSE(std::filesystem::exists(database_.path()));
}

}  // namespace
}  // namespace tavlo
