/*
 * Carries out a phone's request on one notification by walking Notification Center's accessibility
 * tree. A handler looks the record up by its id, takes the queue's lock, and passes the record to
 * one Clicker that the three routes share. The Clicker finds the banner by its normalized texts
 * and presses it, lists its buttons or types a reply, and the outcome goes back as JSON. The
 * system calls and waits sit behind the seams, whose gaps have to be filled before a Clicker is
 * built from them. Its methods take no lock, so callers must hold the queue's.
 */
#include "Mac/Notifications/NotificationClicker.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include <QString>
#include <nlohmann/json.hpp>

#include "Mac/Core/AppLog.h"
#include "Mac/Core/Runtime.h"
#include "Mac/Displays/Displays.h"
#include "common/encoding.h"
#include "common/json.h"
#include "platform/notificationcenter/notificationcenter.h"
#include "platform/permissions/permissions.h"
#include "platform/workspace/applications.h"

namespace tavlo {
namespace {

using namespace std::chrono_literals;
using platform::notificationcenter::Element;
using ElementPtr = std::shared_ptr<Element>;
using Item = NotificationsFeed::Item;

// An action's record is looked for among the newest records the feed lists.
constexpr int kFindWindow = 300;
// Sleeping displays are woken first and given up to about 3.5 s.
constexpr int kWakeChecks = 30;
constexpr auto kWakeCheckEvery = 100ms;
constexpr auto kAfterWake = 500ms;
// After the click that opens Notification Center: its list is read again every 100 ms, up to 15
// times, until it shows two entries.
constexpr int kOpenPolls = 15;
constexpr auto kOpenPollEvery = 100ms;
// Counts banners on screen too, as they come from the same tree. A lone entry never reaches it, so
// the polls then run their full 1.5 s.
constexpr size_t kEnoughEntries = 2;
constexpr auto kAfterExpanding = 400ms;
// How deep below a window banners are looked for, and below a banner its reply box.
constexpr int kBannerDepth = 8;
constexpr int kReplyDepth = 6;
constexpr size_t kBodyPrefix = 24;
// The menu-bar clock, whose click opens Notification Center (or closes it), from the main
// display's top-right corner.
constexpr double kClockFromRight = 45;
constexpr double kClockFromTop = 11;
constexpr uint16_t kEscape = 53;
// How long Notification Center takes to carry out a press, to open the reply box, to take each
// typed piece, to show what was typed, and to send.
constexpr auto kAfterButton = 300ms;
constexpr auto kAfterReplyOpens = 700ms;
constexpr auto kBetweenChunks = 15ms;
constexpr auto kAfterTyping = 300ms;
constexpr auto kAfterSend = 500ms;
// Key events carry at most 20 UTF-16 code units of text each.
constexpr size_t kChunkUnits = 20;

constexpr const char* kGone = "That notification isn't on the Mac any more.";
constexpr const char* kNotInCenter =
    "Couldn't find this notification in Notification Center on the Mac (cleared there?).";
constexpr const char* kNotFound =
    "Couldn't find this notification in Notification Center on the Mac.";

// `text` is normalized already, as `matches` requires. A stack is a folded group: pressing it
// expands it instead of opening a notification.
struct Banner {
  ElementPtr element;
  bool stack = false;
  std::string text;
};

// What `locate` hands its callers. When it returns one with `opened` set, closing is left to the
// caller; when it returns none, it has closed what it opened.
struct Located {
  ElementPtr element;
  // This opened Notification Center and has to close it again.
  bool opened = false;
};

// `name` is what the phone sees and sends back; `raw` is the whole action string, which the
// element needs to perform it.
struct CustomAction {
  std::string name;
  std::string raw;
};

APIResponse error(const std::string& message, int status = 400) {
  return APIResponse::json({{"error", message}}, status);
}

// The "notification-click" queue: one request at a time drives Notification Center.
std::mutex& queue() {
  static std::mutex mutex;
  return mutex;
}

// A missing id, a feed that can't be read and an id not among the listed records look alike to the
// caller, and the routes answer each with `kGone`.
std::optional<Item> find(std::optional<int64_t> id) {
  if (!id) return std::nullopt;
  auto items = NotificationsFeed::read(kFindWindow, 0);
  if (!items) return std::nullopt;
  for (auto& item : *items) {
    if (item.id == *id) return std::move(item);
  }
  return std::nullopt;
}

// A body's "id" when it is a JSON number.
std::optional<int64_t> bodyId(const nlohmann::json& body) {
  const auto* id = json_member(body, "id");
  if (!id || !id->is_number()) return std::nullopt;
  if (auto whole = json_int64(body, "id")) return whole;
  double number = id->get<double>();
  // Keeps the cast defined: the limits lie just inside the 64-bit range of about 9.22e18, and the
  // negated test turns away NaN as well. A fraction is then cut toward zero, 3.7 to 3.
  if (!(number > -9.2e18 && number < 9.2e18)) return std::nullopt;
  return int64_t(std::trunc(number));
}

std::vector<ElementPtr> elementsOf(const Element& element, std::string_view attribute) {
  return element.elements(attribute).value_or(std::vector<ElementPtr>{});
}

void collectBanners(const ElementPtr& element, int depth, std::vector<Banner>& banners) {
  auto subrole = element->text("AXSubrole").value_or("");
  if (subrole == "AXNotificationCenterBanner" || subrole == "AXNotificationCenterBannerStack" ||
      subrole == "AXNotificationCenterAlert") {
    banners.push_back(
        {element, subrole.ends_with("Stack"),
         NotificationClicker::normalize(element->text("AXDescription").value_or(""))});
    // Nothing below a banner or stack is searched, so a stack counts as one entry until it is
    // expanded.
    return;
  }
  if (depth >= kBannerDepth) return;
  for (const auto& child : elementsOf(*element, "AXChildren"))
    collectBanners(child, depth + 1, banners);
}

// The banners, alerts and stacks below the element's windows, depth first.
std::vector<Banner> banners(const ElementPtr& root) {
  std::vector<Banner> found;
  for (const auto& window : elementsOf(*root, "AXWindows")) collectBanners(window, 0, found);
  return found;
}

// Stacks are passed over even when their text matches, because a press would expand them. Among
// banners with equal texts the first in tree order wins.
std::optional<ElementPtr> firstMatch(const std::vector<Banner>& entries, const Item& item) {
  for (const auto& entry : entries) {
    if (!entry.stack && NotificationClicker::matches(entry.text, item)) return entry.element;
  }
  return std::nullopt;
}

// Named actions: "Name:<name>\n<more>" gives <name>; other action names are not buttons.
std::vector<CustomAction> customActions(const Element& element) {
  std::vector<CustomAction> actions;
  for (const auto& raw : element.actionNames()) {
    if (!raw.starts_with("Name:")) continue;
    // From "Name:Reply\nTarget:0x0" this leaves "Reply"; without a line break `find` gives npos
    // and the rest is kept whole.
    auto name = raw.substr(5);
    actions.push_back({name.substr(0, name.find('\n')), raw});
  }
  return actions;
}

std::optional<platform::workspace::DesktopEntry> entryOf(const std::string& bundle) {
  if (bundle.empty()) return std::nullopt;
  for (auto& entry : platform::workspace::desktop_entries()) {
    if (entry.id == bundle) return std::move(entry);
  }
  return std::nullopt;
}

class Clicker {
 public:
  explicit Clicker(NotificationClicker::Seams seams) : seams_(std::move(seams)) {}

  // Finds the item's banner: on screen, else in Notification Center, else in its app's stack.
  std::optional<Located> locate(const Item& item) {
    // Both refusals come before the wake and the click, so without the permission or a
    // Notification Center to read the Mac is left as it was.
    if (!seams_.trusted()) return std::nullopt;
    auto center = system().center();
    if (!center) return std::nullopt;
    if (seams_.displaysAsleep()) {
      seams_.wakeDisplays();
      for (int check = 0; check < kWakeChecks && seams_.displaysAsleep(); ++check)
        seams_.sleep(kWakeCheckEvery);
      seams_.sleep(kAfterWake);
    }
    // A banner already on screen needs no click on the clock, and `opened` stays false because
    // there is nothing to close again.
    if (auto element = firstMatch(banners(center), item)) return Located{*element, false};

    toggleCenter();
    std::vector<Banner> entries;
    for (int poll = 0; poll < kOpenPolls; ++poll) {
      seams_.sleep(kOpenPollEvery);
      entries = banners(center);
      if (entries.size() >= kEnoughEntries) break;
    }
    if (auto element = firstMatch(entries, item)) return Located{*element, true};

    // Stays empty when the bundle has no desktop entry. It must then not be searched for, since an
    // empty string is found in any text and each stack would be pressed.
    std::string appName;
    if (auto entry = entryOf(item.bundle)) appName = NotificationClicker::normalize(entry->name);
    for (const auto& stack : entries) {
      if (!stack.stack) continue;
      if (!NotificationClicker::matches(stack.text, item) &&
          (appName.empty() || stack.text.find(appName) == std::string::npos))
        continue;
      stack.element->perform("AXPress");
      seams_.sleep(kAfterExpanding);
      // Read again, since the expanded banners are new to the tree. If this stack didn't hold the
      // notification, the loop goes on to the next one.
      if (auto element = firstMatch(banners(center), item)) return Located{*element, true};
    }
    escape();
    return std::nullopt;
  }

  bool open(const Item& item) {
    auto located = locate(item);
    return located && located->element->perform("AXPress");
  }

  // No value means the banner wasn't found; an empty list means it was found but has no buttons to
  // list.
  std::optional<std::vector<std::string>> actions(const Item& item) {
    auto located = locate(item);
    if (!located) return std::nullopt;
    std::vector<std::string> names;
    for (const auto& action : customActions(*located->element)) {
      static constexpr const char* kDetails[] = {"Show Details", "Hide Details", "Show More",
                                                 "Show Less"};
      if (std::find(std::begin(kDetails), std::end(kDetails), action.name) != std::end(kDetails))
        continue;
      if (std::find(names.begin(), names.end(), action.name) == names.end())
        names.push_back(action.name);
    }
    if (located->opened) escape();
    return names;
  }

  // Presses the button, or sends the reply; nothing on success, else the message for the user.
  std::optional<std::string> perform(const Item& item, const std::string& action,
                                     const std::optional<std::string>& text) {
    auto located = locate(item);
    if (!located) return kNotFound;
    auto actions = customActions(*located->element);
    auto chosen = std::find_if(actions.begin(), actions.end(),
                               [&](const auto& candidate) { return candidate.name == action; });
    if (chosen == actions.end()) {
      if (located->opened) escape();
      return "This notification has no “" + action + "” button any more.";
    }
    located->element->perform(chosen->raw);
    // Only a reply with text goes on to the reply box. A "Reply" without text ends as an ordinary
    // press, though the route refuses one before it gets here.
    if (action != "Reply" || !text) {
      seams_.sleep(kAfterButton);
      closeIfShowing(*located);
      return std::nullopt;
    }

    seams_.sleep(kAfterReplyOpens);
    ElementPtr field;
    ElementPtr send;
    findReplyBox(located->element, 0, field, send);
    if (!field || !send) {
      escape();
      escape();
      return "The reply box didn't open on the Mac.";
    }
    // `typeUnits` names no target: key events go to whatever has the focus, so the field must have
    // it before the first piece.
    field->setFocused(true);
    for (const auto& chunk : NotificationClicker::chunks(*text, kChunkUnits)) {
      system().typeUnits(chunk);
      seams_.sleep(kBetweenChunks);
    }
    seams_.sleep(kAfterTyping);
    // Read back before sending, because typed keys can be lost or changed on the way. Case and
    // white space are ignored in the comparison, but "On my wa" for "On my way" stops the reply.
    auto typed = field->text("AXValue").value_or("");
    if (NotificationClicker::normalize(typed) != NotificationClicker::normalize(*text)) {
      field->setValue("");
      escape();
      escape();
      return "The reply didn't type correctly on the Mac, so it wasn't sent.";
    }
    send->perform("AXPress");
    seams_.sleep(kAfterSend);
    closeIfShowing(*located);
    return std::nullopt;
  }

 private:
  platform::notificationcenter::System& system() { return *seams_.system; }

  void escape() { system().pressKey(kEscape); }

  // Clicks the menu-bar clock, which opens Notification Center or closes it.
  void toggleCenter() {
    auto display = system().mainDisplay();
    system().click({display.maxX() - kClockFromRight, display.minY() + kClockFromTop});
  }

  // Closes Notification Center after a press when this opened it and it still shows banners.
  void closeIfShowing(const Located& located) {
    if (!located.opened) return;
    auto center = system().center();
    // The press may already have closed Notification Center, so Escape goes out only while banners
    // can still be read.
    if (center && !banners(center).empty()) escape();
  }

  // The reply box's field and send button below the banner; later finds win.
  static void findReplyBox(const ElementPtr& element, int depth, ElementPtr& field,
                           ElementPtr& send) {
    // Both results stay null when the box isn't there, which is how `perform` notices. A field or
    // button can sit up to six levels below the banner.
    auto role = element->text("AXRole").value_or("");
    if (role == "AXTextArea" || role == "AXTextField") {
      field = element;
    } else if (role == "AXButton" && element->text("AXDescription") == "Reply") {
      send = element;
    }
    if (depth >= kReplyDepth) return;
    for (const auto& child : elementsOf(*element, "AXChildren"))
      findReplyBox(child, depth + 1, field, send);
  }

  NotificationClicker::Seams seams_;
};

// Fills only the seams left unset, so a test can replace some and keep the rest. `Clicker` calls
// them without checking.
NotificationClicker::Seams withDefaults(NotificationClicker::Seams seams) {
  if (!seams.system) seams.system = &platform::notificationcenter::System::shared();
  if (!seams.trusted)
    seams.trusted = [] { return platform::permissions::Permissions::shared().accessibility(); };
  if (!seams.sleep)
    seams.sleep = [](std::chrono::milliseconds wait) { std::this_thread::sleep_for(wait); };
  if (!seams.displaysAsleep) {
    seams.displaysAsleep = [] {
      bool asleep = false;
      // Capturing the local by reference works because the call returns only once the main thread
      // has run the block.
      Runtime::onMainAndWait([&] { asleep = Displays::shared().allAsleep(); });
      return asleep;
    };
  }
  if (!seams.wakeDisplays)
    seams.wakeDisplays = [] { Runtime::onMainAndWait([] { Displays::shared().wake(); }); };
  if (!seams.openApp) {
    seams.openApp = [](const std::string& bundle) {
      auto entry = entryOf(bundle);
      return entry && platform::workspace::launch(*entry).ok();
    };
  }
  return seams;
}

}  // namespace

void NotificationClicker::registerRoutes(LocalAPI& api) {
  registerRoutes(api, Seams{});
}

void NotificationClicker::registerRoutes(LocalAPI& api, Seams seams) {
  seams = withDefaults(std::move(seams));
  auto openApp = seams.openApp;
  auto clicker = std::make_shared<Clicker>(std::move(seams));

  api.route("POST", "/api/notifications/open", [clicker, openApp](const APIRequest& request) {
    auto item = find(bodyId(request.bodyObject()));
    if (!item) return error(kGone, 404);
    bool clicked = false;
    {
      // The lock covers only the work in Notification Center; the feed lookup and launching the
      // application don't hold up another request.
      std::lock_guard lock(queue());
      clicked = clicker->open(*item);
    }
    // The notification's own click opens its app; without it, the app is opened at least.
    if (!clicked) (void)openApp(item->bundle);
    log("notifications: opened " + item->bundle + " " +
        (clicked ? "by clicking the notification" : "(app only)"));
    return APIResponse::json({{"ok", true}, {"clicked", clicked}});
  });

  api.route("GET", "/api/notifications/actions", [clicker](const APIRequest& request) {
    auto query = request.query.find("id");
    auto item = find(query == request.query.end() ? std::nullopt
                                                  : NotificationsFeed::decimal(query->second));
    if (!item) return error(kGone, 404);
    std::optional<std::vector<std::string>> names;
    {
      std::lock_guard lock(queue());
      names = clicker->actions(*item);
    }
    if (!names) return error(kNotInCenter, 404);
    bool canReply = std::find(names->begin(), names->end(), "Reply") != names->end();
    return APIResponse::json({{"actions", *names}, {"canReply", canReply}});
  });

  api.route("POST", "/api/notifications/act", [clicker](const APIRequest& request) {
    auto body = request.bodyObject();
    auto item = find(bodyId(body));
    if (!item) return error(kGone, 404);
    auto action = json_string(body, "action");
    if (!action || action->empty()) return error("action required");
    std::optional<std::string> text;
    // Trimmed here, so blank text is refused below and surrounding white space is never typed.
    if (auto given = json_string(body, "text")) text = std::string(trim_white_space(*given));
    if (*action == "Reply" && (!text || text->empty())) return error("Type a reply first.");
    std::optional<std::string> message;
    {
      std::lock_guard lock(queue());
      message = clicker->perform(*item, *action, text);
    }
    log("notifications: " + *action + " on " + item->bundle + ": " + message.value_or("done"));
    if (message) return error(*message);
    return APIResponse::json({{"ok", true}});
  });
}

std::string NotificationClicker::normalize(std::string_view text) {
  auto lower = QString::fromUtf8(text.data(), qsizetype(text.size())).toLower().toStdString();
  return collapse_white_space(lower);
}

bool NotificationClicker::matches(const std::string& text, const NotificationsFeed::Item& item) {
  auto title = normalize(item.title);
  auto body = normalize(item.body);
  if (!title.empty() && text.find(title) == std::string::npos) return false;
  // With neither text there is nothing to recognize, and without this line any banner would match.
  if (title.empty() && body.empty()) return false;
  // For "Are you free at noon tomorrow?" only "are you free at noon tom" has to be found, so a
  // banner that cuts the body later still matches.
  if (!body.empty()) return text.find(utf8_first_chars(body, kBodyPrefix)) != std::string::npos;
  return true;
}

std::vector<std::u16string> NotificationClicker::chunks(std::string_view text, size_t units) {
  auto all = QString::fromUtf8(text.data(), qsizetype(text.size())).toStdU16String();
  std::vector<std::u16string> pieces;
  size_t at = 0;
  while (at < all.size()) {
    // `units` has to be at least 1, or `at` would stop moving, and at least 2 to keep pairs whole.
    size_t length = std::min(units, all.size() - at);
    // Never between the two halves of a surrogate pair: the piece ends before its first half.
    if (at + length < all.size() && length > 1 && QChar::isHighSurrogate(all[at + length - 1]))
      --length;
    // 19 letters, a face and "b" at 20 units: the first 20 would end on the face's first half, so
    // the piece is cut to 19 and the next is the face with "b".
    pieces.push_back(all.substr(at, length));
    at += length;
  }
  return pieces;
}

}  // namespace tavlo
