/*
 * Runs the notification routes over real HTTP requests against a SQLite database in a temporary
 * home folder, and checks the live feed's pushes. Tests put records into the fixture's database;
 * the feed reads the same file through connections of its own, so what comes back has passed
 * through its filters, ordering and JSON. The live tests depend on order: `setLive` returns before
 * the subscription is in effect, so they call `settle` before adding the records they expect to be
 * pushed. Pushes come from a check made once a second, which is why those tests wait for a count
 * instead of looking at once.
 */
#include "Mac/Notifications/NotificationsFeed.h"

#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "Mac/Notifications/testing/NotificationRoutes.h"
#include "tests/support/wait.h"

namespace tavlo {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using Record = testing::NotificationDatabase::Record;

// A notification with a title and a body, delivered `id` seconds later than id 0 would have been.
Record record(int64_t id, std::string bundle = "org.example.Mail") {
  Record made;
  made.id = id;
  made.bundle = std::move(bundle);
  made.title = "Title " + std::to_string(id);
  made.body = "Body " + std::to_string(id);
  // A higher id is a younger record: id 1 is 9999 s old and id 4 is 9996 s, so newest first means
  // descending ids unless a test changes the age. All of these are under three hours old, well
  // inside the three-day limit.
  made.age = std::chrono::seconds(10000 - id);
  return made;
}

std::vector<int64_t> idsOf(const json& items) {
  std::vector<int64_t> ids;
  for (const auto& item : items) ids.push_back(item["id"].get<int64_t>());
  return ids;
}

class NotificationsFeedTest : public testing::NotificationRoutesTest {
 protected:
  explicit NotificationsFeedTest(const std::string& home = "home")
      : NotificationRoutesTest(home, NotificationsFeed::registerRoutes) {}
};

// `latest` never falls below `since`: with ids 1 to 4 stored, since=9 lists nothing and answers 9,
// so a client that sends `latest` back does not slide to older records. A plus sign counts only
// when encoded as %2B; the raw "+2" is not a number here and falls back to 0, which lists
// everything.
TEST_F(NotificationsFeedTest, SinceListsWhatIsNewerAndLatestIsTheHighestIdOrSinceItself) {
  database_.add({record(1), record(2), record(3), record(4)});
  struct Case {
    const char* query;
    std::vector<int64_t> ids;
    int64_t latest;
  };
  for (const auto& c : std::vector<Case>{
           {"", {4, 3, 2, 1}, 4},
           {"?since=2", {4, 3}, 4},
           {"?since=%2B2", {4, 3}, 4},
           {"?since=4", {}, 4},
           {"?since=9", {}, 9},
           {"?since=-3", {4, 3, 2, 1}, 4},
           // Not a number, or beyond 64 bits: 0.
           {"?since=", {4, 3, 2, 1}, 4},
           {"?since=+2", {4, 3, 2, 1}, 4},
           {"?since=two", {4, 3, 2, 1}, 4},
           {"?since=2x", {4, 3, 2, 1}, 4},
           {"?since=%2B%2B2", {4, 3, 2, 1}, 4},
           {"?since=9223372036854775808", {4, 3, 2, 1}, 4},
           {"?since=-9223372036854775808", {4, 3, 2, 1}, 4},
       }) {
    auto reply = get(std::string("/api/notifications") + c.query);
    ASSERT_EQ(reply.status, 200) << c.query;
    EXPECT_EQ(idsOf(reply.json()["items"]), c.ids) << c.query;
    EXPECT_EQ(reply.json()["latest"], c.latest) << c.query;
  }
}

TEST_F(NotificationsFeedTest, ListsOnlyRecentShownNotificationsWithATitleOrABody) {
  std::vector<Record> records;
  auto add = [&](int64_t id, auto change) {
    auto made = record(id);
    change(made);
    records.push_back(made);
  };
  add(1, [](Record&) {});
  add(2, [](Record& r) { r.age = 73h; });  // older than three days
  add(3, [](Record& r) { r.age = 71h; });
  add(4, [](Record& r) { r.shown = false; });  // cleared from Notification Center
  add(5, [](Record& r) { r.noUuid = true; });  // no uuid to look up: kept
  add(6, [](Record& r) {                       // a subtitle alone
    r.title.reset();
    r.body.reset();
    r.subtitle = "Only this";
  });
  add(7, [](Record& r) { r.body.reset(); });
  add(8, [](Record& r) { r.title = ""; });
  add(9, [](Record& r) { r.xml = true; });
  // Id 10's data cannot be parsed, and id 11's parses to an array where a dictionary is expected.
  // Neither yields a title or a body, so both are left out while the rest of the reply stands.
  add(10, [](Record& r) { r.rawData = "not a property list"; });
  add(11, [](Record& r) { r.rawData = "<plist><array/></plist>"; });
  database_.add(records);

  // Ids 9, 8, 7, 5 and 1 are 9991 to 9999 s old, while id 3 is 71 hours old. It therefore comes
  // last although its id is higher than 1, which shows that the order follows the delivery date.
  auto reply = get("/api/notifications");
  ASSERT_EQ(reply.status, 200);
  auto items = reply.json()["items"];
  // Newest delivered first, whatever the ids say.
  EXPECT_EQ(idsOf(items), (std::vector<int64_t>{9, 8, 7, 5, 1, 3}));
  EXPECT_EQ(items[0]["title"], "Title 9");
  EXPECT_EQ(items[1]["title"], "");
  EXPECT_EQ(items[2]["body"], "");
}

TEST_F(NotificationsFeedTest, TheDeliveredFilterAppliesOnlyWhenTheTableIsWellFormed) {
  auto cleared = record(2);
  cleared.shown = false;
  database_.add({record(1), cleared});
  auto listed = [&] { return idsOf(get("/api/notifications").json()["items"]); };
  // Shows the filter at work on the same two records first, so that a cleared record 2 reappearing
  // below can only come from the changed table.
  EXPECT_EQ(listed(), (std::vector<int64_t>{1}));

  struct Case {
    const char* what;
    std::vector<std::optional<std::string>> rows;
    std::vector<int64_t> ids;
  };
  auto uuid = testing::NotificationDatabase::uuid;
  // A uuid takes 16 bytes. The cut list has 16 + 15 = 31, which is no whole number of uuids, so
  // the filter is dropped and both records are listed. Rows are read together, with NULL and empty
  // lists adding nothing. Rows holding only empty lists still count as an answer, namely that
  // nothing is shown, whereas a table without rows gives no answer.
  for (const auto& c : std::vector<Case>{
           {"no rows", {}, {2, 1}},
           {"a list cut short", {uuid(1) + uuid(2).substr(0, 15)}, {2, 1}},
           {"lists in several rows", {uuid(1), std::nullopt, std::string(), uuid(2)}, {2, 1}},
           {"only empty lists", {std::string(), std::nullopt}, {}},
       }) {
    database_.setDelivered(c.rows);
    EXPECT_EQ(listed(), c.ids) << c.what;
  }
}

TEST_F(NotificationsFeedTest, DescribesEachItemWithItsApplicationWhenInstalled) {
  install("org.example.Mail", "Example Mail");
  auto gone = record(2, "org.example.Gone");
  gone.subtitle = "Sub";
  database_.add({record(1), gone});

  auto items = get("/api/notifications").json()["items"];
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0]["app"], "org.example.Gone");
  EXPECT_EQ(items[0]["bundle"], "org.example.Gone");
  EXPECT_EQ(items[0]["subtitle"], "Sub");
  EXPECT_FALSE(items[0].contains("appPath"));
  EXPECT_EQ(items[1]["app"], "Example Mail");
  EXPECT_EQ(items[1]["appPath"], entryPath("org.example.Mail"));
  EXPECT_EQ(items[1]["bundle"], "org.example.Mail");
  EXPECT_EQ(items[1]["title"], "Title 1");
  EXPECT_EQ(items[1]["body"], "Body 1");
  // Delivered 9999 s before the request, in seconds since 1970.
  double now =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  // Record 1 is 10000 - 1 = 9999 s old. The 60 s of tolerance covers the time between storing it
  // and this check.
  EXPECT_NEAR(items[1]["date"].get<double>(), now - 9999, 60);
}

// Nothing on this computer asks for a permission to read them: the reply says what failed.
TEST_F(NotificationsFeedTest, AnUnreadableDatabaseAnswersWithWhatStandsInTheWay) {
  std::filesystem::remove(database_.path());
  auto reply = get("/api/notifications?since=3");
  EXPECT_EQ(reply.status, 503);
  EXPECT_EQ(reply.json()["error"],
            "Tavlo can't read this Mac's notifications: Tavlo isn't listening for notifications "
            "yet.");
  // Read-only: nothing is made in its place.
  EXPECT_FALSE(std::filesystem::exists(database_.path()));

  // The file now exists but has no SQLite header. SQLite reads the header lazily, so this kind of
  // failure typically shows up at the first query and not on opening.
  testing::writeText(database_.path(), "not a database at all, just some text");
  EXPECT_EQ(get("/api/notifications").status, 503);
}

// Characters that mean something in a URI, in the home folder's name.
class UnusualHome : public NotificationsFeedTest,
                    public ::testing::WithParamInterface<const char*> {
 protected:
  UnusualHome() : NotificationsFeedTest(GetParam()) {}
};

// The fixture creates the database by its plain path. If the feed put that path into a URI
// unescaped, "?" or "#" would cut it short and "%20" would turn into a space, so the read would
// look for a different file and the status would not be 200.
TEST_P(UnusualHome, TheDatabaseIsFoundByItsPath) {
  database_.add({record(1)});
  auto reply = get("/api/notifications");
  ASSERT_EQ(reply.status, 200) << homePath_ << " " << reply.body;
  EXPECT_EQ(idsOf(reply.json()["items"]), (std::vector<int64_t>{1}));
}

INSTANTIATE_TEST_SUITE_P(Names, UnusualHome,
                         ::testing::Values("per%20cent", "what?mode=rw", "hash#tag", "a%b?c#d"));

// The live feed's pushes, as a subscriber gets them.
class Pushes {
 public:
  // The feed calls this on its own queue while the test thread polls `count`, hence the lock
  // around `batches_`.
  NotificationsFeed::LiveCallback callback() {
    return [this](const json& items) {
      std::lock_guard lock(mutex_);
      batches_.push_back(items);
    };
  }
  std::vector<json> batches() const {
    std::lock_guard lock(mutex_);
    return batches_;
  }
  size_t count() const { return batches().size(); }

 private:
  mutable std::mutex mutex_;
  std::vector<json> batches_;
};

class LiveFeedTest : public NotificationsFeedTest {
 protected:
  // Returns once the feed has taken every earlier subscription: the route's read queues behind
  // them.
  void settle() { ASSERT_EQ(get("/api/notifications").status, 200); }
};

TEST_F(LiveFeedTest, PushesTheFiveNewestOfABurstOnceAndOnlyWhatCameAfterwards) {
  database_.add({record(1), record(2)});
  Pushes pushes;
  NotificationsFeed::setLive(pushes.callback(), 1);
  // Fixes the mark at id 2 before the burst. Without the wait, the subscription could take effect
  // after the burst was stored, start from id 10 and push nothing.
  settle();

  std::vector<Record> burst;
  for (int64_t id = 3; id <= 10; ++id) burst.push_back(record(id));
  // One transaction makes the eight records visible together, so a check sees none or all of them
  // and the burst gives exactly one push.
  database_.add(burst);
  ASSERT_TRUE(testing::eventually([&] { return pushes.count() == 1; }));
  auto first = pushes.batches()[0];
  EXPECT_EQ(idsOf(first), (std::vector<int64_t>{10, 9, 8, 7, 6}));
  EXPECT_EQ(first[0]["title"], "Title 10");
  EXPECT_EQ(first[0]["app"], "org.example.Mail");

  // The three older ones of the burst are never pushed: the next push holds only the next one.
  database_.add({record(11)});
  ASSERT_TRUE(testing::eventually([&] { return pushes.count() == 2; }));
  EXPECT_EQ(idsOf(pushes.batches()[1]), (std::vector<int64_t>{11}));
}

TEST_F(LiveFeedTest, ANewSubscriberReplacesTheOldOneWhoseLaterGoodbyeChangesNothing) {
  database_.add({record(1)});
  Pushes first;
  Pushes second;
  NotificationsFeed::setLive(first.callback(), 1);
  NotificationsFeed::setLive(second.callback(), 2);
  // Owner 1 no longer holds the subscription, so its goodbye does not match and owner 2 keeps
  // receiving.
  NotificationsFeed::setLive(nullptr, 1);
  settle();

  database_.add({record(2)});
  ASSERT_TRUE(testing::eventually([&] { return second.count() == 1; }));
  EXPECT_EQ(idsOf(second.batches()[0]), (std::vector<int64_t>{2}));
  EXPECT_EQ(first.count(), 0u);

  // Filtered records move nothing: a cleared one is skipped, the next shown one is pushed alone.
  auto cleared = record(3);
  cleared.shown = false;
  database_.add({cleared});
  database_.add({record(4)});
  ASSERT_TRUE(testing::eventually([&] { return second.count() == 2; }));
  EXPECT_EQ(idsOf(second.batches()[1]), (std::vector<int64_t>{4}));

  // Subscribing again starts from the newest record then.
  NotificationsFeed::setLive(nullptr, 2);
  settle();
  // Stored while nobody is subscribed. The new subscription starts its mark at 5, so only record 6
  // is pushed.
  database_.add({record(5)});
  NotificationsFeed::setLive(first.callback(), 1);
  settle();
  database_.add({record(6)});
  ASSERT_TRUE(testing::eventually([&] { return first.count() == 1; }));
  EXPECT_EQ(idsOf(first.batches()[0]), (std::vector<int64_t>{6}));
  EXPECT_EQ(second.count(), 2u);
}

}  // namespace
}  // namespace tavlo
