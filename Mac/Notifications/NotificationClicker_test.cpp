// The notification actions through their routes, against a scripted Notification Center: banners
// on screen, a list that a click on the menu-bar clock opens and Escape closes, an application's
// stack that a press expands, and banners whose Reply button opens a reply box. Every click, key,
// press and wait lands in one event record, in order.

#include "Mac/Notifications/NotificationClicker.h"

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "Mac/Notifications/testing/NotificationRoutes.h"
#include "platform/notificationcenter/notificationcenter.h"
#include "tests/support/wait.h"

namespace tavlo {
namespace {

using nlohmann::json;
using platform::notificationcenter::Script;
using platform::notificationcenter::ScriptedElement;
using Record = testing::NotificationDatabase::Record;
using Events = std::vector<std::string>;

// The shape a named action has in the accessibility tree: `customActions` takes "Reply" from it,
// while a press has to carry the whole string.
constexpr const char* kReplyAction = "Name:Reply\nTarget:0x0\nSelector:(null)";
constexpr const char* kArchiveAction = "Name:Archive\nTarget:0x0\nSelector:(null)";
constexpr const char* kClock = "click 1395,11";  // 45 left of the right edge, 11 down
constexpr const char* kEscape = "key 53";

// A larger id is a younger record: id 1 is 999 s old and id 3 is 997 s old.
Record record(int64_t id, std::string title, std::string body,
              std::string bundle = "org.example.Mail") {
  Record made;
  made.id = id;
  made.bundle = std::move(bundle);
  made.title = std::move(title);
  made.body = std::move(body);
  made.age = std::chrono::seconds(1000 - id);
  return made;
}

Events repeated(const std::string& event, int times) {
  return Events(size_t(times), event);
}
Events operator+(Events a, const Events& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Notification Center as the script plays it, on a 1440 x 900 main display.
class Center {
 public:
  // The handlers keep `this`, so a Center must stay where it was built for as long as its script
  // is used.
  Center() {
    script->setApplication(application_);
    // Opens or closes for a click at any point; that the clock was the target is checked through
    // the recorded "click 1395,11".
    script->onClick([this](tavlo::Point) {
      open_ = !open_;
      refresh();
    });
    script->onKey([this](uint16_t code) {
      // Escape closes but never opens, so a second press in a row changes nothing here and shows
      // only in the events.
      if (code == 53 && open_) {
        open_ = false;
        refresh();
      }
    });
    refresh();
  }

  // A banner with this description offering these actions; pressing it works, and its Reply
  // action (when offered) opens a reply box unless `replyBox` is false.
  std::shared_ptr<ScriptedElement> banner(const std::string& description,
                                          const std::vector<std::string>& actions = {},
                                          bool replyBox = true) {
    auto made = script->element("AXGroup", "AXNotificationCenterBanner", description);
    made->addAction("AXPress", [] { return true; });
    // Held weakly because the element stores this action itself; a shared pointer would keep it
    // alive through its own action forever.
    std::weak_ptr<ScriptedElement> weak = made;
    for (const auto& action : actions) {
      made->addAction(action, [this, weak, action, replyBox] {
        // With `replyBox` false the action still succeeds, so the code under test learns of the
        // missing box only by searching for it.
        if (action == kReplyAction && replyBox) openReplyBox(weak.lock());
        return true;
      });
    }
    return made;
  }
  // A stack with this description that expands into `banners` when pressed.
  std::shared_ptr<ScriptedElement> stack(const std::string& description,
                                         std::vector<std::shared_ptr<ScriptedElement>> banners) {
    auto made = script->element("AXGroup", "AXNotificationCenterBannerStack", description);
    std::weak_ptr<ScriptedElement> weak = made;
    made->addAction("AXPress", [this, weak, banners] {
      auto at = std::find(list.begin(), list.end(), weak.lock());
      if (at == list.end()) return false;
      // `erase` returns the place after the stack, so the banners go in exactly where it stood and
      // keep their order.
      at = list.erase(at);
      list.insert(at, banners.begin(), banners.end());
      refresh();
      return true;
    });
    return made;
  }

  // Shows the banners and, while open, the list as the windows' contents now hold them.
  void refresh() {
    // The windows are built anew from `onScreen` and `list`, so a test that changes either has to
    // call this before its next request. The window for banners on screen is there even when
    // empty.
    auto onScreenWindow = script->element("AXWindow");
    onScreenWindow->setElements("AXChildren", onScreen);
    std::vector<std::shared_ptr<ScriptedElement>> windows{onScreenWindow};
    if (open_) {
      // The list sits a few levels down, as in Notification Center's own window.
      auto scroll = script->element("AXScrollArea");
      // Window, group, scroll area, banner: the banners lie three levels below the window, well
      // within the eight that are searched.
      scroll->setElements("AXChildren", list);
      auto group = script->element("AXGroup");
      group->setElements("AXChildren", {scroll});
      auto window = script->element("AXWindow");
      window->setElements("AXChildren", {group});
      windows.push_back(window);
    }
    application_->setElements("AXWindows", windows);
  }

  bool open() const { return open_; }

  // Declared before `application_`, whose initializer calls it; members are initialized in order
  // of declaration.
  std::shared_ptr<Script> script = Script::create(tavlo::Rect{0, 0, 1440, 900});
  std::vector<std::shared_ptr<ScriptedElement>> onScreen;
  std::vector<std::shared_ptr<ScriptedElement>> list;
  // The reply box's field as the last opened box holds it.
  std::shared_ptr<ScriptedElement> field;

 private:
  void openReplyBox(const std::shared_ptr<ScriptedElement>& banner) {
    field = script->element("AXTextArea");
    auto send = script->element("AXButton", "", "Reply");
    // Notes the field's text at the moment of sending, which shows whether the whole reply was
    // there when the button was pressed.
    send->addAction("AXPress", [this] {
      script->note("sent " + field->text("AXValue").value_or(""));
      return true;
    });
    auto box = script->element("AXGroup");
    // Field and button end up two levels below the banner, inside the six that the search for the
    // reply box covers.
    box->setElements("AXChildren", {field, send});
    banner->setElements("AXChildren", {box});
  }

  std::shared_ptr<ScriptedElement> application_ = script->element("AXApplication");
  bool open_ = false;
};

// Runs the routes with seams that record instead of acting: no test on it waits, launches an
// application or wakes a display. The fields the lambdas read can be changed after registration,
// since they are looked up at each call.
class NotificationClickerTest : public testing::NotificationRoutesTest {
 protected:
  NotificationClickerTest() : NotificationRoutesTest("home") {
    NotificationClicker::Seams seams;
    seams.system = center_.script.get();
    seams.trusted = [this] { return trusted_; };
    seams.sleep = [this](std::chrono::milliseconds wait) {
      center_.script->note("sleep " + std::to_string(wait.count()));
    };
    // Counts down one per question: at 3 it says asleep three times and awake from then on. At the
    // default 0 the first answer is awake already.
    seams.displaysAsleep = [this] { return asleepChecks_-- > 0; };
    seams.wakeDisplays = [this] { center_.script->note("wake"); };
    seams.openApp = [this](const std::string& bundle) {
      center_.script->note("open " + bundle);
      return true;
    };
    NotificationClicker::registerRoutes(api_, seams);
    // Records 1 and 3 share their title and application, so only the body tells them apart.
    database_.add({record(1, "Lunch?", "Are you free at noon tomorrow"),
                   record(2, "Build failed", "main: 3 tests failed", "org.example.CI"),
                   record(3, "Lunch?", "Second thoughts")});
  }

  Events events() const { return center_.script->events(); }
  json actions(int64_t id, int status = 200) {
    auto reply = get("/api/notifications/actions?id=" + std::to_string(id));
    EXPECT_EQ(reply.status, status) << reply.body;
    return reply.json();
  }
  json act(const json& body, int status = 200) {
    auto reply = post("/api/notifications/act", body);
    EXPECT_EQ(reply.status, status) << body.dump() << " " << reply.body;
    return reply.json();
  }

  Center center_;
  bool trusted_ = true;
  // How many more times the displays read as asleep.
  int asleepChecks_ = 0;
};

// Five actions are offered and two come back: "AXShowMenu" lacks the "Name:" prefix, "Show
// Details" is filtered out, and the second Archive is a duplicate.
TEST_F(NotificationClickerTest, ABannerOnScreenIsUsedWhereItStandsWithItsButtonsOnce) {
  center_.onScreen = {center_.banner("Example Mail, Lunch?, Are you free at noon tomorrow?",
                                     {kArchiveAction, kReplyAction, "AXShowMenu",
                                      "Name:Show Details\nTarget:0x0", kArchiveAction})};
  center_.refresh();

  EXPECT_EQ(actions(1), (json{{"actions", {"Archive", "Reply"}}, {"canReply", true}}));
  // Found without opening Notification Center, so nothing is closed either.
  EXPECT_EQ(events(), Events{});

  EXPECT_EQ(post("/api/notifications/open", {{"id", 1}}).json(),
            (json{{"ok", true}, {"clicked", true}}));
  EXPECT_EQ(events(),
            Events{"perform AXPress on Example Mail, Lunch?, Are you free at noon tomorrow?"});
  EXPECT_NE(logText().find("notifications: opened org.example.Mail by clicking the notification"),
            std::string::npos);
}

// The notification can be seen only after its stack is unfolded. In the first case the stack is
// chosen because "example mail", from the desktop entry, is in its text; in the second no entry is
// installed and the title with the body's first 24 characters decides.
TEST_F(NotificationClickerTest, AFoldedNotificationIsFoundInItsStackWhichIsExpanded) {
  struct Case {
    const char* what;
    const char* stackText;
    bool installed;
  };
  for (const auto& c : std::vector<Case>{
           {"by the app's name", "Example Mail, 2 notifications", true},
           {"by its own text", "Lunch? Are you free at noon tomorrow? and 1 more", false},
       }) {
    SCOPED_TRACE(c.what);
    // Clears the entry the first case installed, so the second runs without a name for the
    // application.
    std::filesystem::remove(entryPath("org.example.Mail"));
    if (c.installed) install("org.example.Mail", "Example Mail");
    // With the stack this makes two entries, enough for polling to end after one read.
    auto other = center_.banner("CI, Build failed, main: 3 tests failed", {kArchiveAction});
    auto folded = center_.banner("Lunch?, Are you free at noon tomorrow?", {kArchiveAction});
    auto stack = center_.stack(c.stackText, {folded, center_.banner("Lunch?, Second thoughts")});
    center_.list = {other, stack};
    center_.refresh();
    auto before = events().size();

    EXPECT_EQ(actions(1), (json{{"actions", {"Archive"}}, {"canReply", false}}));
    auto made = events();
    made.erase(made.begin(), made.begin() + long(before));
    EXPECT_EQ(made, (Events{kClock, "sleep 100", std::string("perform AXPress on ") + c.stackText,
                            "sleep 400", kEscape}));
    EXPECT_FALSE(center_.open());
  }
}

// Three requests for one absent notification give three answers: 404 for the list, 400 for the
// action, and success with `clicked` false for open, which falls back to the application.
TEST_F(NotificationClickerTest, ANotificationNotInNotificationCenterIsReportedAfterClosingItAgain) {
  center_.list = {center_.banner("CI, Build failed, main: 3 tests failed")};
  center_.refresh();

  EXPECT_EQ(actions(1, 404)["error"],
            "Couldn't find this notification in Notification Center on the Mac (cleared there?).");
  // One entry is not enough to stop looking early.
  EXPECT_EQ(events(), Events{kClock} + repeated("sleep 100", 15) + Events{kEscape});
  EXPECT_FALSE(center_.open());

  EXPECT_EQ(act({{"id", 1}, {"action", "Archive"}}, 400)["error"],
            "Couldn't find this notification in Notification Center on the Mac.");
  // Unable to click it, open opens the app instead.
  EXPECT_EQ(post("/api/notifications/open", {{"id", 1}}).json(),
            (json{{"ok", true}, {"clicked", false}}));
  EXPECT_EQ(events().back(), "open org.example.Mail");
  EXPECT_NE(logText().find("notifications: opened org.example.Mail (app only)"), std::string::npos);
}

// Neither failure may leave a trace: with no permission, and then with no application element to
// read, `locate` stops before its first click. The only event of the three requests is the
// application opened as a fallback.
TEST_F(NotificationClickerTest, WithoutAccessibilityOrNotificationCenterNothingIsTouched) {
  center_.onScreen = {center_.banner("Lunch?, Are you free at noon tomorrow?", {kArchiveAction})};
  center_.refresh();
  trusted_ = false;
  EXPECT_EQ(actions(1, 404)["error"],
            "Couldn't find this notification in Notification Center on the Mac (cleared there?).");
  EXPECT_EQ(act({{"id", 1}, {"action", "Archive"}}, 400)["error"],
            "Couldn't find this notification in Notification Center on the Mac.");
  trusted_ = true;
  center_.script->setApplication(nullptr);
  EXPECT_EQ(post("/api/notifications/open", {{"id", 1}}).json()["clicked"], false);
  EXPECT_EQ(events(), Events{"open org.example.Mail"});
}

// Ids 4 and 99 are numbers the feed doesn't list, 4 because its record is no longer shown; the
// others aren't numbers. Both kinds get the same answer, and no event is recorded.
TEST_F(NotificationClickerTest, ARecordTheFeedDoesNotListIsGoneOnEveryRoute) {
  auto cleared = record(4, "Old", "news");
  cleared.shown = false;
  database_.add({cleared});
  const std::string gone = R"({"error":"That notification isn't on the Mac any more."})";
  for (const auto& id : {json(4), json(99), json("1"), json(nullptr), json::array({1})}) {
    EXPECT_EQ(request("POST", "/api/notifications/open", json{{"id", id}}.dump()).body, gone);
    EXPECT_EQ(
        request("POST", "/api/notifications/act", json{{"id", id}, {"action", "Archive"}}.dump())
            .body,
        gone);
  }
  for (const char* query : {"?id=4", "?id=99", "?id=one", "?id=", ""}) {
    auto reply = get(std::string("/api/notifications/actions") + query);
    EXPECT_EQ(reply.status, 404) << query;
    EXPECT_EQ(reply.body, gone) << query;
  }
  // A body that is an array has no `id` to read, so it ends as gone rather than as a malformed
  // request.
  EXPECT_EQ(request("POST", "/api/notifications/open", "[1]").status, 404);
  EXPECT_EQ(events(), Events{});
}

// The banner does offer Reply, so a request that slipped past the checks would show up as an
// event. Blank text counts as none once it is trimmed, and a number as text counts as none too.
TEST_F(NotificationClickerTest, ActRefusesMissingInputBeforeTouchingTheMac) {
  center_.onScreen = {center_.banner("Lunch?, Are you free at noon tomorrow?", {kReplyAction})};
  center_.refresh();
  struct Case {
    json body;
    const char* error;
  };
  for (const auto& c : std::vector<Case>{
           {{{"id", 1}}, "action required"},
           {{{"id", 1}, {"action", ""}}, "action required"},
           {{{"id", 1}, {"action", 7}}, "action required"},
           {{{"id", 1}, {"action", "Reply"}}, "Type a reply first."},
           {{{"id", 1}, {"action", "Reply"}, {"text", " \n\t "}}, "Type a reply first."},
           {{{"id", 1}, {"action", "Reply"}, {"text", 5}}, "Type a reply first."},
       }) {
    EXPECT_EQ(act(c.body, 400)["error"], c.error) << c.body.dump();
  }
  EXPECT_EQ(events(), Events{});
}

TEST_F(NotificationClickerTest, AButtonIsPressedByItsNameAndAMissingOneIsNamedInTheAnswer) {
  center_.list = {center_.banner("Lunch?, Are you free at noon tomorrow?", {kArchiveAction}),
                  center_.banner("CI, Build failed, main: 3 tests failed")};
  center_.refresh();

  EXPECT_EQ(act({{"id", 1}, {"action", "Snooze"}}, 400)["error"],
            "This notification has no “Snooze” button any more.");
  // The missing button is noticed only after Notification Center was opened, so it is closed again
  // with nothing pressed.
  EXPECT_EQ(events(), (Events{kClock, "sleep 100", kEscape}));

  EXPECT_EQ(act({{"id", 1}, {"action", "Archive"}}), (json{{"ok", true}}));
  // The second request starts over with its own click. It ends with Escape because the script's
  // list still shows banners after the press.
  EXPECT_EQ(events(), (Events{kClock, "sleep 100", kEscape, kClock, "sleep 100",
                              std::string("perform ") + kArchiveAction +
                                  " on Lunch?, Are you free at noon tomorrow?",
                              "sleep 300", kEscape}));
  EXPECT_NE(logText().find("notifications: Archive on org.example.Mail: done"), std::string::npos);
}

// The reply's text as the key events carried it, piece by piece.
Events typedPieces(const Events& events) {
  Events pieces;
  for (const auto& event : events) {
    if (event.starts_with("type ")) pieces.push_back(event.substr(5));
  }
  return pieces;
}

// The text before the face takes 19 units, so the face would straddle the limit of 20 and moves to
// the second piece, which it fills together with 18 more units. The banner is on screen, so no
// Escape follows the send.
TEST_F(NotificationClickerTest, AReplyIsTypedInPiecesThatKeepEachCharacterWholeThenSent) {
  center_.onScreen = {center_.banner("Lunch?, Are you free at noon tomorrow?", {kReplyAction})};
  center_.refresh();
  // The laughing face is units 20 and 21: it goes whole into the second piece.
  const std::string reply = "Yes, noon is good! 😂 see you at the usual place";

  EXPECT_EQ(act({{"id", 1}, {"action", "Reply"}, {"text", "  " + reply + "\n"}}),
            (json{{"ok", true}}));
  auto pieces = typedPieces(events());
  EXPECT_EQ(pieces, (Events{"Yes, noon is good! ", "😂 see you at the us", "ual place"}));
  auto expected =
      Events{std::string("perform ") + kReplyAction + " on Lunch?, Are you free at noon tomorrow?",
             "sleep 700"};
  for (const auto& piece : pieces) expected = expected + Events{"type " + piece, "sleep 15"};
  expected =
      expected + Events{"sleep 300", "perform AXPress on Reply", "sent " + reply, "sleep 500"};
  EXPECT_EQ(events(), expected);
}

// Two ways a reply can fail after its button was pressed: the text read back differs, or no field
// and button appear. Either way "sent" must not be recorded.
TEST_F(NotificationClickerTest, AReplyThatArrivesAlteredOrHasNowhereToGoIsNotSent) {
  center_.list = {center_.banner("Lunch?, Are you free at noon tomorrow?", {kReplyAction}),
                  center_.banner("CI, Build failed, main: 3 tests failed", {kReplyAction}, false)};
  center_.refresh();
  // The field loses the last character of every piece.
  center_.script->onType([](const std::string& value, const std::string& typed) {
    // "On my way" is one piece, so the field ends up with "On my wa".
    return value + typed.substr(0, typed.size() - 1);
  });

  EXPECT_EQ(act({{"id", 1}, {"action", "Reply"}, {"text", "On my way"}}, 400)["error"],
            "The reply didn't type correctly on the Mac, so it wasn't sent.");
  auto made = events();
  // One Escape closes the open list; the second finds it closed already and is still recorded.
  EXPECT_EQ(std::count(made.begin(), made.end(), kEscape), 2);
  EXPECT_EQ(made.back(), kEscape);
  EXPECT_EQ(center_.field->text("AXValue"), "");
  for (const auto& event : made) EXPECT_FALSE(event.starts_with("sent")) << event;

  center_.script->onType(nullptr);
  EXPECT_EQ(act({{"id", 2}, {"action", "Reply"}, {"text", "Looking"}}, 400)["error"],
            "The reply box didn't open on the Mac.");
  made = events();
  // Only the last four events belong to this attempt from the press on; the earlier ones came from
  // the first request and the second opening.
  EXPECT_EQ(
      Events(made.end() - 4, made.end()),
      (Events{std::string("perform ") + kReplyAction + " on CI, Build failed, main: 3 tests failed",
              "sleep 700", kEscape, kEscape}));
}

// One positive answer starts the waking and two more cost 100 ms each. The fourth check reads
// awake and ends the loop, and the fixed 500 ms follows.
TEST_F(NotificationClickerTest, SleepingDisplaysAreWokenBeforeTheSearch) {
  center_.onScreen = {center_.banner("Lunch?, Are you free at noon tomorrow?")};
  center_.refresh();
  // Asleep when first asked, and for the next two checks.
  asleepChecks_ = 3;
  EXPECT_EQ(post("/api/notifications/open", {{"id", 1}}).json()["clicked"], true);
  EXPECT_EQ(events(), (Events{"wake", "sleep 100", "sleep 100", "sleep 500",
                              "perform AXPress on Lunch?, Are you free at noon tomorrow?"}));
}

// The routes as the app registers them: this machine's Notification Center stand-in has no
// script, so no banner is ever found and opening a notification opens its application.
class SystemClickerTest : public testing::NotificationRoutesTest {
 protected:
  SystemClickerTest()
      : NotificationRoutesTest("home",
                               [](LocalAPI& api) { NotificationClicker::registerRoutes(api); }) {
    database_.add({record(1, "Lunch?", "Are you free at noon tomorrow")});
  }
};

// The application's command only touches a file, so the file's presence proves that the default
// `openApp` launched it.
TEST_F(SystemClickerTest, OpeningANotificationOpensItsApplication) {
  std::string opened = homePath_ + "/opened";
  testing::writeText(
      entryPath("org.example.Mail"),
      "[Desktop Entry]\nType=Application\nName=Example Mail\nExec=/usr/bin/touch " + opened + "\n");
  EXPECT_EQ(post("/api/notifications/open", {{"id", 1}}).json(),
            (json{{"ok", true}, {"clicked", false}}));
  // The command runs in a process of its own and may finish after the reply, so the file is waited
  // for.
  EXPECT_TRUE(testing::eventually([&] { return std::filesystem::exists(opened); }));
  EXPECT_EQ(get("/api/notifications/actions?id=1").status, 404);
  EXPECT_EQ(
      post("/api/notifications/act", {{"id", 1}, {"action", "Reply"}, {"text", "Yes"}}).status,
      400);
}

// Each banner goes through `normalize` first, as the walk of the tree does, so the cases may hold
// capitals, line breaks and doubled blanks. The banner that ends at "noon" fails because it shows
// just 20 of the body's first 24 characters.
TEST(NotificationTexts, ABannerShowsANotificationWhenItsTitleAndBodyStartAreInIt) {
  struct Case {
    const char* banner;
    const char* title;
    const char* body;
    bool matches;
  };
  for (const auto& c : std::vector<Case>{
           {"Mail, LUNCH?  Are you\nfree at noon", "Lunch?", "are you free", true},
           {"mail, lunch? are you free at noon tomorrow", "Lunch?", "", true},
           {"mail, are you free", "", "Are you free", true},
           {"mail, dinner? are you free", "Lunch?", "Are you free", false},
           {"mail, lunch?", "Lunch?", "Are you free", false},
           {"mail, anything", "", "", false},
           // Only the body's first 24 characters must be shown; banners cut long bodies short.
           {"lunch? are you free at noon tomorrow…", "Lunch?",
            "Are you free at noon tomorrow? I found a place", true},
           {"lunch? are you free at noon", "Lunch?",
            "Are you free at noon tomorrow? I found a place", false},
           {"büro: öffnung um acht", "BÜRO", "Öffnung", true},
       }) {
    NotificationsFeed::Item item;
    item.title = c.title;
    item.body = c.body;
    EXPECT_EQ(NotificationClicker::matches(NotificationClicker::normalize(c.banner), item),
              c.matches)
        << c.banner;
  }
}

TEST(NotificationTexts, RepliesAreCutIntoPiecesOfAtMostTwentyUnitsBetweenCharacters) {
  const std::u16string face = u"😂";
  // One face is two UTF-16 units, so `faces(10)` is exactly 20.
  auto faces = [&](int count) {
    std::u16string made;
    for (int i = 0; i < count; ++i) made += face;
    return made;
  };
  struct Case {
    std::string text;
    std::vector<std::u16string> pieces;
  };
  // Eighteen letters and a face make exactly 20 units ending on a second half, so nothing is
  // shortened. Eleven faces are 22 units and split after the tenth.
  for (const auto& c : std::vector<Case>{
           {"", {}},
           {"short", {u"short"}},
           {std::string(20, 'a'), {std::u16string(20, u'a')}},
           {std::string(21, 'a'), {std::u16string(20, u'a'), u"a"}},
           // A pair at units 20 and 21 goes whole into the next piece.
           {std::string(19, 'a') + "😂b", {std::u16string(19, u'a'), face + u"b"}},
           {std::string(18, 'a') + "😂b", {std::u16string(18, u'a') + face, u"b"}},
           {"😂😂😂😂😂😂😂😂😂😂😂", {faces(10), face}},
       }) {
    EXPECT_EQ(NotificationClicker::chunks(c.text, 20), c.pieces) << c.text;
  }
}

}  // namespace
}  // namespace tavlo
