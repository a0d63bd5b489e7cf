#include "Mac/Input/Input.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <thread>
#include <unordered_map>
#include <vector>

#include <QString>
#include <QTextBoundaryFinder>
#include <nlohmann/json.hpp>

#include "Mac/Core/AppLog.h"
#include "common/clock.h"
#include "common/json.h"

namespace tavlo {
namespace {

using json = nlohmann::json;
using platform::input::Event;
using platform::input::EventKind;
using platform::input::MouseButton;
using platform::input::Point;
using platform::input::Rect;

// A batch handles at most this many records, and a text record at most this many user-perceived
// characters: together they bound how long one batch holds the lock.
constexpr size_t kMaxRecords = 200;
constexpr int kMaxTextCharacters = 2000;
// A text key event carries at most this many UTF-16 units.
constexpr size_t kTextRun = 16;
// Repeated raises of one window within this time are skipped.
constexpr auto kRaiseDebounce = std::chrono::milliseconds(400);
// After a raise, the window server needs a moment before the next event lands in the window.
constexpr auto kRaiseSettle = std::chrono::milliseconds(60);
// Pointer gestures farther than this from the pointer are garbage, not gestures: no desktop is a
// billion points wide, and the event fields hold only whole 64-bit deltas.
constexpr double kMaxPointerJump = 1e9;
constexpr int kMaxClicks = 3;

// Values of the wrong JSON type count as absent (as with the readers of common/json.h).
std::optional<int64_t> integer(const json& record, const char* key) {
  auto it = record.find(key);
  if (it == record.end() || !it->is_number_integer()) return std::nullopt;
  if (it->is_number_unsigned()) {
    return int64_t(std::min<uint64_t>(it->get<uint64_t>(), std::numeric_limits<int64_t>::max()));
  }
  return it->get<int64_t>();
}

// Window and display ids: any number, taken as an unsigned 32-bit value.
std::optional<uint32_t> id(const json& record, const char* key) {
  auto it = record.find(key);
  if (it == record.end() || !it->is_number()) return std::nullopt;
  if (it->is_number_unsigned()) return uint32_t(it->get<uint64_t>());
  if (it->is_number_integer()) return uint32_t(it->get<int64_t>());
  double value = it->get<double>();
  if (!(std::abs(value) < 9e18)) return std::nullopt;
  return uint32_t(int64_t(value));
}

// An array of strings, or nothing when any element is not one.
std::vector<std::string> strings(const json& record, const char* key) {
  auto it = record.find(key);
  if (it == record.end() || !it->is_array()) return {};
  std::vector<std::string> out;
  for (const json& element : *it) {
    if (!element.is_string()) return {};
    out.push_back(element.get<std::string>());
  }
  return out;
}

uint64_t flags(const std::vector<std::string>& mods) {
  uint64_t f = 0;
  for (const std::string& name : mods) {
    if (name == "cmd") f |= platform::input::kFlagCommand;
    if (name == "shift") f |= platform::input::kFlagShift;
    if (name == "alt" || name == "option") f |= platform::input::kFlagAlternate;
    if (name == "ctrl") f |= platform::input::kFlagControl;
  }
  return f;
}

const std::unordered_map<std::string_view, uint16_t>& keyCodes() {
  static const auto table = [] {
    std::unordered_map<std::string_view, uint16_t> codes;
    for (const auto& key : platform::input::keys()) codes.emplace(key.name, key.code);
    return codes;
  }();
  return table;
}

bool isArrowKey(std::string_view name) {
  return name == "left" || name == "right" || name == "up" || name == "down";
}

bool isFnKey(std::string_view name) {
  static const std::set<std::string_view> names = {
      "home", "end", "pageup", "pagedown", "forwarddelete", "f1",  "f2", "f3", "f4", "f5",
      "f6",   "f7",  "f8",     "f9",       "f10",           "f11", "f12"};
  return names.contains(name);
}

bool isHighSurrogate(char16_t unit) {
  return unit >= 0xd800 && unit <= 0xdbff;
}
bool isLowSurrogate(char16_t unit) {
  return unit >= 0xdc00 && unit <= 0xdfff;
}

// Whole units toward zero, kept inside what a 32-bit scroll field holds.
int32_t scrollAmount(double pixels) {
  double whole = std::trunc(pixels);
  return int32_t(std::clamp(whole, double(std::numeric_limits<int32_t>::min()),
                            double(std::numeric_limits<int32_t>::max())));
}

double distance(Point p, const Rect& r) {
  double dx = std::max({r.minX() - p.x, 0.0, p.x - r.maxX()});
  double dy = std::max({r.minY() - p.y, 0.0, p.y - r.maxY()});
  return std::hypot(dx, dy);
}

}  // namespace

Input::Input() : Input(platform::input::Desktop::create()) {}

Input::Input(std::unique_ptr<platform::input::Desktop> desktop) : desktop(std::move(desktop)) {
  log("input: " + this->desktop->description());
}

Input::~Input() = default;

void Input::handle(std::string_view batch) {
  if (!desktop->canPost()) return;
  std::lock_guard guard(lock);
  json parsed = parse_json<json>(batch);
  if (parsed.is_discarded() || !parsed.is_object()) return;
  auto events = parsed.find("events");
  if (events == parsed.end() || !events->is_array()) return;
  if (!std::all_of(events->begin(), events->end(), [](const json& e) { return e.is_object(); })) {
    return;
  }
  size_t count = std::min(events->size(), kMaxRecords);
  for (size_t i = 0; i < count; ++i) handleRecord((*events)[i]);
}

void Input::releaseAll() {
  std::lock_guard guard(lock);
  if (heldFlags != 0) {
    heldFlags = 0;
    desktop->post(Event{.kind = EventKind::kFlagsChanged});
  }
  if (held) {
    held = false;
    stampAndPost(Event{.kind = EventKind::kLeftMouseUp, .location = currentLocation()}, 1);
  }
}

void Input::handleRecord(const json& record) {
  auto kind = json_string(record, "t");
  if (!kind) return;
  if (*kind == "point" || *kind == "move" || *kind == "down" || *kind == "up" || *kind == "click" ||
      *kind == "tap") {
    pointerRecord(record, *kind);
  } else if (*kind == "mods") {
    uint64_t f = flags(strings(record, "mods"));
    if (f == heldFlags) return;
    heldFlags = f;
    desktop->post(Event{.kind = EventKind::kFlagsChanged, .flags = f});
  } else if (*kind == "scroll") {
    desktop->post(Event{.kind = EventKind::kScrollWheel,
                        .scrollY = scrollAmount(json_number(record, "dy").value_or(0)),
                        .scrollX = scrollAmount(json_number(record, "dx").value_or(0)),
                        .flags = heldFlags});
  } else if (*kind == "text") {
    if (auto string = json_string(record, "text")) type(*string);
  } else if (*kind == "key" || *kind == "keydown" || *kind == "keyup") {
    keyRecord(record, *kind);
  } else if (*kind == "focus") {
    auto window = id(record, "window");
    if (!window) return;
    lastRaise.reset();
    ensureFront(*window);
  }
}

void Input::pointerRecord(const json& record, const std::string& kind) {
  if (kind == "point" || kind == "tap") {
    if (auto window = id(record, "window")) ensureFront(*window);
    auto p = point(record);
    if (!p) return;
    Point q = onScreen(*p, *p);
    if (kind == "tap") {
      stampAndPost(Event{.kind = EventKind::kMouseMoved, .location = q}, 1);
      click(q, record);
      return;
    }
    Point c = currentLocation();
    postMotion(q, std::pair{p->x - c.x, p->y - c.y});
  } else if (kind == "move") {
    double dx = json_number(record, "dx").value_or(0);
    double dy = json_number(record, "dy").value_or(0);
    Point c = currentLocation();
    postMotion(onScreen(Point{c.x + dx, c.y + dy}, c), std::pair{dx, dy});
  } else if (kind == "down" || kind == "up") {
    held = kind == "down";
    EventKind type = held ? EventKind::kLeftMouseDown : EventKind::kLeftMouseUp;
    stampAndPost(Event{.kind = type, .location = currentLocation()},
                 integer(record, "count").value_or(1));
  } else if (kind == "click") {
    Point c = currentLocation();
    if (auto state = integer(record, "state")) {
      stampAndPost(Event{.kind = EventKind::kLeftMouseDown, .location = c}, *state);
      stampAndPost(Event{.kind = EventKind::kLeftMouseUp, .location = currentLocation()}, *state);
      return;
    }
    click(c, record);
  }
}

// The down/up pairs of a click: "count" of them (1 to 3), with click states 1, 2, 3.
void Input::click(Point at, const json& record) {
  int64_t n = std::clamp<int64_t>(integer(record, "count").value_or(1), 1, kMaxClicks);
  bool right = json_string(record, "button") == "right";
  MouseButton button = right ? MouseButton::kRight : MouseButton::kLeft;
  for (int64_t i = 1; i <= n; ++i) {
    stampAndPost(Event{.kind = right ? EventKind::kRightMouseDown : EventKind::kLeftMouseDown,
                       .location = at,
                       .button = button},
                 i);
    stampAndPost(Event{.kind = right ? EventKind::kRightMouseUp : EventKind::kLeftMouseUp,
                       .location = at,
                       .button = button},
                 i);
  }
}

void Input::keyRecord(const json& record, const std::string& kind) {
  auto key = json_string(record, "key");
  if (!key) return;
  std::string name = *key;
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return char(std::tolower(c)); });
  auto code = keyCodes().find(name);
  if (code == keyCodes().end()) return;

  std::vector<std::string> mods = strings(record, "mods");
  // Control with up or down opens the window overview instead of typing an arrow.
  if (std::set<std::string>(mods.begin(), mods.end()) == std::set<std::string>{"ctrl"} &&
      (name == "up" || name == "down")) {
    if (kind == "keyup") return;
    if (desktop->live()) log("input: this desktop has no window overview to open");
    desktop->post(
        Event{.kind = name == "down" ? EventKind::kAppExpose : EventKind::kMissionControl});
    return;
  }

  uint64_t f = flags(mods);
  if (isArrowKey(name)) f |= platform::input::kFlagNumericPad | platform::input::kFlagSecondaryFn;
  if (isFnKey(name)) f |= platform::input::kFlagSecondaryFn;
  bool autorepeat = json_bool(record, "repeat").value_or(false);
  if (kind != "keyup") {
    desktop->post(Event{.kind = EventKind::kKeyDown,
                        .keyCode = code->second,
                        .autorepeat = autorepeat,
                        .flags = f});
  }
  if (kind != "keydown") {
    desktop->post(Event{.kind = EventKind::kKeyUp, .keyCode = code->second, .flags = f});
  }
}

// The absolute target of "point" and "tap": fractions "x" and "y" (default the centre) of a
// window, a display or the main display.
std::optional<Point> Input::point(const json& record) {
  auto r = frame(record);
  if (!r) return std::nullopt;
  double x = json_number(record, "x").value_or(0.5);
  double y = json_number(record, "y").value_or(0.5);
  return Point{r->minX() + r->width * x, r->minY() + r->height * y};
}

std::optional<Rect> Input::frame(const json& record) {
  if (auto window = id(record, "window")) return desktop->windowBounds(*window);
  if (auto display = id(record, "display")) {
    if (auto bounds = desktop->displayBounds(*display); bounds && !bounds->empty()) return bounds;
  }
  return desktop->mainDisplay();
}

// Keeps `p` on a display: unchanged when some display holds it, else clamped into the display
// that `near` is on (or touches), else into the nearest one. For a relative move `near` is where
// the pointer was, so a pointer pushed past an edge with no neighbour stops at that edge.
Point Input::onScreen(Point p, Point near) {
  std::vector<Rect> displays = desktop->displays();
  if (displays.empty()) return p;
  for (const Rect& d : displays) {
    if (d.contains(p)) return p;
  }
  const Rect* target = nullptr;
  for (const Rect& d : displays) {
    if (Rect{d.x - 1, d.y - 1, d.width + 2, d.height + 2}.contains(near)) {
      target = &d;
      break;
    }
  }
  if (!target) {
    target = &displays.front();
    for (const Rect& d : displays) {
      if (distance(p, d) < distance(p, *target)) target = &d;
    }
  }
  return Point{std::clamp(p.x, target->minX(), std::max(target->minX(), target->maxX() - 1)),
               std::clamp(p.y, target->minY(), std::max(target->minY(), target->maxY() - 1))};
}

Point Input::currentLocation() {
  return desktop->pointer().value_or(Point{});
}

// Whole points of the motion go into the event; the fractions wait for the next motion event so
// that many small moves add up to the right total.
void Input::setDelta(double dx, double dy, Event& event) {
  deltaRestX += dx;
  deltaRestY += dy;
  double wholeX = std::trunc(deltaRestX);
  double wholeY = std::trunc(deltaRestY);
  deltaRestX -= wholeX;
  deltaRestY -= wholeY;
  event.deltaX = int64_t(wholeX);
  event.deltaY = int64_t(wholeY);
}

void Input::postMotion(Point at, std::optional<std::pair<double, double>> delta) {
  Event event{.kind = held ? EventKind::kLeftMouseDragged : EventKind::kMouseMoved, .location = at};
  if (delta) {
    if (!(std::abs(delta->first) <= kMaxPointerJump &&
          std::abs(delta->second) <= kMaxPointerJump)) {
      return;
    }
    setDelta(delta->first, delta->second, event);
  }
  stampAndPost(event, 1);
}

void Input::stampAndPost(Event event, int64_t clickState) {
  event.clickState = clickState;
  event.userData = platform::input::kTag;
  event.flags = heldFlags;
  desktop->post(event);
}

// Types the first 2000 user-perceived characters as key events carrying up to 16 UTF-16 units
// each. A run never ends between the two halves of a surrogate pair: split there, an emoji or
// any other character beyond the Basic Multilingual Plane would arrive as two broken halves.
void Input::type(const std::string& string) {
  QString whole = QString::fromStdString(string);
  QTextBoundaryFinder graphemes(QTextBoundaryFinder::Grapheme, whole);
  qsizetype end = whole.size();
  int characters = 0;
  for (qsizetype at = graphemes.toNextBoundary(); at > 0; at = graphemes.toNextBoundary()) {
    if (++characters == kMaxTextCharacters) {
      end = at;
      break;
    }
  }
  std::u16string units(reinterpret_cast<const char16_t*>(whole.utf16()), size_t(end));

  for (size_t start = 0; start < units.size();) {
    size_t length = std::min(kTextRun, units.size() - start);
    size_t next = start + length;
    if (next < units.size() && isHighSurrogate(units[next - 1]) && isLowSurrogate(units[next])) {
      --length;
    }
    std::u16string run = units.substr(start, length);
    desktop->post(Event{.kind = EventKind::kKeyDown, .text = run});
    desktop->post(Event{.kind = EventKind::kKeyUp, .text = run});
    start += length;
  }
}

// Raises a window and activates it, at most once per window within the debounce.
void Input::ensureFront(uint32_t window) {
  auto now = Clock::get().monotonic_now();
  if (lastRaise && lastRaise->first == window && now - lastRaise->second < kRaiseDebounce) return;
  lastRaise = std::pair{window, now};
  if (desktop->frontWindow() == window) return;
  if (!desktop->raiseWindow(window)) return;
  std::this_thread::sleep_for(kRaiseSettle);
}

}  // namespace tavlo
