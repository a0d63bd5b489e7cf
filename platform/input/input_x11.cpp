// Posting events on an X11 display through the XTEST extension.
//
// What X11 cannot carry is dropped here (and stays visible only in a RecordingDesktop): the click
// state (X clients count clicks by their own timing), the user-data tag (tagged pointer moves are
// noted for the pointer tap instead), the motion deltas (the server derives them), the autorepeat
// flag, and the numeric-pad and secondary-function flags.
//
// Display ids are the XID of a RandR monitor's first output (the monitor's name atom when it has
// no output; the root window when the server has no RandR monitors). Window numbers are the XIDs
// of top-level windows.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <set>
#include <thread>

#include <X11/keysym.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include "platform/input/input.h"
#include "platform/input/pointer_tap.h"
#include "platform/x11/x11.h"

namespace platform::input {
namespace {

// One wheel step of an X mouse stands for this many pixels of a pixel-precise scroll; smaller
// amounts are carried to the next scroll event.
constexpr double kPixelsPerWheelStep = 40;
// X clients re-read the keyboard map only after they see the MappingNotify that a remap sends;
// the remapped keys must keep their meaning until then.
constexpr auto kRemapSettle = std::chrono::milliseconds(50);

constexpr uint8_t kButtonLeft = 1;
constexpr uint8_t kButtonRight = 3;
constexpr uint8_t kWheelUp = 4;
constexpr uint8_t kWheelDown = 5;
constexpr uint8_t kWheelLeft = 6;
constexpr uint8_t kWheelRight = 7;

struct Modifier {
  uint64_t flag;
  xcb_keysym_t keysym;
};
constexpr Modifier kModifiers[] = {
    {kFlagShift, XK_Shift_L},
    {kFlagControl, XK_Control_L},
    {kFlagAlternate, XK_Alt_L},
    {kFlagCommand, XK_Super_L},
};
constexpr uint64_t kModifierMask = kFlagShift | kFlagControl | kFlagAlternate | kFlagCommand;

template <class T>
x11::Reply<T> take(T* reply) {
  return x11::Reply<T>(reply);
}

int16_t coordinate(double value) {
  double whole = std::floor(value);
  if (!(whole >= -32768)) return -32768;
  if (whole > 32767) return 32767;
  return int16_t(whole);
}

// The keysym that types one character: Latin-1 characters are their own keysyms, the rest of
// Unicode sits at 0x01000000 + code point; a few control characters have keys of their own.
std::optional<xcb_keysym_t> keysym_for(char32_t c) {
  switch (c) {
    case U'\n':
    case U'\r':
      return XK_Return;
    case U'\t':
      return XK_Tab;
    case U'\b':
      return XK_BackSpace;
    default:
      break;
  }
  if (c < 0x20 || (c >= 0x7f && c < 0xa0)) return std::nullopt;
  if (c <= 0xff) return xcb_keysym_t(c);
  return xcb_keysym_t(0x01000000 | c);
}

std::u32string code_points(const std::u16string& text) {
  std::u32string out;
  for (size_t i = 0; i < text.size(); ++i) {
    char16_t unit = text[i];
    if (unit >= 0xd800 && unit <= 0xdbff && i + 1 < text.size() && text[i + 1] >= 0xdc00 &&
        text[i + 1] <= 0xdfff) {
      out.push_back(0x10000 + ((char32_t(unit) - 0xd800) << 10) + (text[i + 1] - 0xdc00));
      ++i;
    } else if (unit < 0xd800 || unit > 0xdfff) {
      out.push_back(unit);
    }
  }
  return out;
}

// The XF86 keysym of a media key (XF86XK_AudioPlay, XF86XK_AudioNext, XF86XK_AudioPrev).
std::optional<xcb_keysym_t> mediaKeysym(uint16_t key) {
  switch (key) {
    case kMediaPlay:
      return 0x1008FF14;
    case kMediaNext:
      return 0x1008FF17;
    case kMediaPrevious:
      return 0x1008FF16;
  }
  return std::nullopt;
}

// The X keyboard map as one snapshot: keysyms per keycode, read fresh before every use so that a
// layout switch is seen.
struct KeyMap {
  uint8_t first = 0;
  uint8_t per = 0;
  std::vector<xcb_keysym_t> syms;

  size_t count() const { return per == 0 ? 0 : syms.size() / per; }
  xcb_keysym_t at(size_t index, int column) const { return syms[index * per + column]; }
  // The keycode and shift level (0 or 1) that give `keysym`, preferring the unshifted level.
  std::optional<std::pair<xcb_keycode_t, int>> find(xcb_keysym_t keysym) const {
    for (int column = 0; column < std::min<int>(per, 2); ++column) {
      for (size_t i = 0; i < count(); ++i) {
        if (at(i, column) == keysym) return std::pair{xcb_keycode_t(first + i), column};
      }
    }
    return std::nullopt;
  }
  std::vector<xcb_keycode_t> spare() const {
    std::vector<xcb_keycode_t> codes;
    for (size_t i = 0; i < count(); ++i) {
      bool empty = true;
      for (int column = 0; column < per; ++column) empty = empty && at(i, column) == 0;
      if (empty) codes.push_back(xcb_keycode_t(first + i));
    }
    return codes;
  }
};

class X11Desktop : public Desktop {
 public:
  X11Desktop(xcb_connection_t* connection, xcb_screen_t* screen, std::string name)
      : connection_(connection),
        name_(std::move(name)),
        screen_(screen),
        root_(screen->root),
        activeWindow_(x11::intern(connection, "_NET_ACTIVE_WINDOW")),
        wmCheck_(x11::intern(connection, "_NET_SUPPORTING_WM_CHECK")),
        monitors_(x11::randr_monitors(connection)) {}

  ~X11Desktop() override {
    // XTEST presses outlive the client that made them: leave nothing held behind.
    setModifiers(0);
    for (uint8_t button : pressedButtons_) fake(XCB_BUTTON_RELEASE, button);
    sync();
    xcb_disconnect(connection_);
  }

  void post(const Event& event) override {
    switch (event.kind) {
      case EventKind::kFlagsChanged:
        heldFlags_ = event.flags & kModifierMask;
        setModifiers(heldFlags_);
        break;
      case EventKind::kMouseMoved:
      case EventKind::kLeftMouseDragged:
        withModifiers(event.flags, [&] { moveTo(event); });
        break;
      case EventKind::kLeftMouseDown:
      case EventKind::kRightMouseDown:
      case EventKind::kLeftMouseUp:
      case EventKind::kRightMouseUp:
        withModifiers(event.flags, [&] { button(event); });
        break;
      case EventKind::kScrollWheel:
        withModifiers(event.flags, [&] { scroll(event); });
        break;
      case EventKind::kKeyDown:
      case EventKind::kKeyUp:
        withModifiers(event.flags, [&] { key(event); });
        break;
      case EventKind::kSystemDefined:
        mediaKey(event);
        break;
      case EventKind::kMissionControl:
      case EventKind::kAppExpose:
        // No window overview to open on an X desktop.
        break;
    }
    // The event has been posted only once the server has taken it.
    sync();
  }

  bool canPost() override { return true; }  // XTEST needs no grant

  std::optional<Point> pointer() override {
    auto reply =
        take(xcb_query_pointer_reply(connection_, xcb_query_pointer(connection_, root_), nullptr));
    if (!reply) return std::nullopt;
    return Point{double(reply->root_x), double(reply->root_y)};
  }

  std::vector<Rect> displays() override {
    std::vector<Rect> bounds;
    for (const auto& screen : screens()) bounds.push_back(screen.bounds);
    return bounds;
  }

  std::optional<Rect> displayBounds(uint32_t display) override {
    for (const auto& screen : screens()) {
      if (screen.id == display) return screen.bounds;
    }
    return std::nullopt;
  }

  Rect mainDisplay() override {
    auto all = screens();
    for (const auto& screen : all) {
      if (screen.primary) return screen.bounds;
    }
    return all.front().bounds;
  }

  std::optional<Rect> windowBounds(uint32_t window) override {
    return x11::frame_of(connection_, root_, window);
  }

  std::optional<uint32_t> frontWindow() override {
    if (auto active = windowProperty(root_, activeWindow_); active && *active != 0) return active;
    // Without a window manager the topmost viewable top-level window is in front.
    auto tree =
        take(xcb_query_tree_reply(connection_, xcb_query_tree(connection_, root_), nullptr));
    if (!tree) return std::nullopt;
    xcb_window_t* children = xcb_query_tree_children(tree.get());
    for (int i = xcb_query_tree_children_length(tree.get()) - 1; i >= 0; --i) {
      auto attributes = take(xcb_get_window_attributes_reply(
          connection_, xcb_get_window_attributes(connection_, children[i]), nullptr));
      if (attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE &&
          !attributes->override_redirect) {
        return children[i];
      }
    }
    return std::nullopt;
  }

  bool raiseWindow(uint32_t window) override {
    auto attributes = take(xcb_get_window_attributes_reply(
        connection_, xcb_get_window_attributes(connection_, window), nullptr));
    if (!attributes) return false;
    if (windowProperty(root_, wmCheck_)) {
      // A window manager decides stacking and focus: ask it, as a pager would (source 2). It also
      // restores a minimised window.
      x11::tell_manager(connection_, root_, window, activeWindow_, {2, XCB_CURRENT_TIME, 0, 0, 0});
    } else {
      uint32_t above = XCB_STACK_MODE_ABOVE;
      xcb_map_window(connection_, window);
      xcb_configure_window(connection_, window, XCB_CONFIG_WINDOW_STACK_MODE, &above);
      xcb_set_input_focus(connection_, XCB_INPUT_FOCUS_POINTER_ROOT, window, XCB_CURRENT_TIME);
    }
    sync();
    return true;
  }

  bool live() const override { return true; }
  std::string description() const override { return "posting to X display " + name_; }

 private:
  struct Screen {
    uint32_t id;
    Rect bounds;
    bool primary;
  };

  // The displays, at most 16 as on the Mac; never none.
  std::vector<Screen> screens() {
    constexpr std::size_t kMostDisplays = 16;
    std::vector<Screen> list;
    for (const auto& monitor : x11::monitors(connection_, screen_, monitors_)) {
      if (list.size() == kMostDisplays) break;
      list.push_back({monitor.id, monitor.bounds, monitor.primary});
    }
    return list;
  }

  std::optional<uint32_t> windowProperty(xcb_window_t window, xcb_atom_t property) {
    auto values = x11::words(x11::property(connection_, window, property, XCB_ATOM_WINDOW));
    if (values.empty()) return std::nullopt;
    return values.front();
  }

  void sync() {
    free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
  }

  void fake(uint8_t type, uint8_t detail, int16_t x = 0, int16_t y = 0) {
    xcb_test_fake_input(connection_, type, detail, XCB_CURRENT_TIME,
                        type == XCB_MOTION_NOTIFY ? root_ : XCB_NONE, x, y, 0);
  }

  KeyMap keyMap() {
    const xcb_setup_t* setup = xcb_get_setup(connection_);
    KeyMap map;
    map.first = setup->min_keycode;
    auto reply = take(xcb_get_keyboard_mapping_reply(
        connection_,
        xcb_get_keyboard_mapping(connection_, setup->min_keycode,
                                 uint8_t(setup->max_keycode - setup->min_keycode + 1)),
        nullptr));
    if (!reply) return map;
    map.per = reply->keysyms_per_keycode;
    xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(reply.get());
    map.syms.assign(syms, syms + xcb_get_keyboard_mapping_keysyms_length(reply.get()));
    return map;
  }

  // Presses and releases the real modifier keys so that exactly `flags` are down.
  void setModifiers(uint64_t flags) {
    flags &= kModifierMask;
    if (flags == pressedFlags_) return;
    KeyMap map = keyMap();
    for (const Modifier& modifier : kModifiers) {
      bool want = flags & modifier.flag;
      if (want == bool(pressedFlags_ & modifier.flag)) continue;
      auto found = map.find(modifier.keysym);
      if (!found) continue;
      fake(want ? XCB_KEY_PRESS : XCB_KEY_RELEASE, found->first);
      pressedFlags_ ^= modifier.flag;
    }
  }

  // Runs `post` with the modifiers of one event down, then returns to those the phone holds.
  template <class F>
  void withModifiers(uint64_t flags, F&& post) {
    setModifiers(flags);
    post();
    setModifiers(heldFlags_);
  }

  void moveTo(const Event& event) {
    int16_t x = coordinate(event.location.x);
    int16_t y = coordinate(event.location.y);
    // Noted before it is posted, so that a pointer tap never sees the move before the note.
    if (event.userData == kTag) note_tagged_move(Point{double(x), double(y)});
    fake(XCB_MOTION_NOTIFY, 0, x, y);
  }

  void button(const Event& event) {
    bool down = event.kind == EventKind::kLeftMouseDown || event.kind == EventKind::kRightMouseDown;
    uint8_t button = event.button == MouseButton::kRight ? kButtonRight : kButtonLeft;
    // A button event happens where it says, as on a real mouse.
    moveTo(event);
    fake(down ? XCB_BUTTON_PRESS : XCB_BUTTON_RELEASE, button);
    if (down) {
      pressedButtons_.insert(button);
    } else {
      pressedButtons_.erase(button);
    }
  }

  void scroll(const Event& event) {
    scrollRestY_ += event.scrollY;
    scrollRestX_ += event.scrollX;
    auto steps = [](double& rest) {
      double whole = std::trunc(rest / kPixelsPerWheelStep);
      rest -= whole * kPixelsPerWheelStep;
      return whole;
    };
    auto click = [&](uint8_t wheel, double count) {
      for (double i = 0; i < std::abs(count); ++i) {
        fake(XCB_BUTTON_PRESS, wheel);
        fake(XCB_BUTTON_RELEASE, wheel);
      }
    };
    double vertical = steps(scrollRestY_);
    double horizontal = steps(scrollRestX_);
    click(vertical > 0 ? kWheelUp : kWheelDown, vertical);
    click(horizontal > 0 ? kWheelLeft : kWheelRight, horizontal);
  }

  void key(const Event& event) {
    bool down = event.kind == EventKind::kKeyDown;
    if (!event.text.empty()) {
      // The text goes in with the press; its release carries it again and adds nothing.
      if (down) type(event.text);
      return;
    }
    for (const KeyInfo& info : keys()) {
      if (info.code != event.keyCode) continue;
      if (auto found = keyMap().find(info.keysym)) {
        fake(down ? XCB_KEY_PRESS : XCB_KEY_RELEASE, found->first);
      }
      return;
    }
  }

  // A media key as the XF86 key of the same meaning, which desktops and players grab. A keyboard
  // map without that key gets it on a spare keycode, and keeps it there.
  void mediaKey(const Event& event) {
    if (event.subtype != kAuxControlButtons) return;
    auto keysym = mediaKeysym(uint16_t(event.data1 >> 16));
    int64_t state = (event.data1 >> 8) & 0xff;
    if (!keysym || (state != kSpecialKeyDown && state != kSpecialKeyUp)) return;
    KeyMap map = keyMap();
    std::optional<xcb_keycode_t> keycode;
    if (auto found = map.find(*keysym)) keycode = found->first;
    if (!keycode) {
      auto spare = map.spare();
      if (spare.empty()) return;
      keycode = spare.front();
      std::vector<xcb_keysym_t> column(map.per, *keysym);
      xcb_change_keyboard_mapping(connection_, 1, *keycode, map.per, column.data());
      sync();
    }
    fake(state == kSpecialKeyDown ? XCB_KEY_PRESS : XCB_KEY_RELEASE, *keycode);
  }

  // Types each character with the key that gives it; characters the keyboard map lacks go
  // through spare keycodes that are remapped for the moment and then emptied again.
  void type(const std::u16string& text) {
    KeyMap map = keyMap();
    std::vector<xcb_keycode_t> spare = map.spare();
    std::vector<std::pair<xcb_keycode_t, int>> pending;
    std::vector<std::pair<xcb_keysym_t, xcb_keycode_t>> remapped;

    auto flush = [&] {
      for (const auto& [keysym, keycode] : remapped) {
        std::vector<xcb_keysym_t> column(map.per, keysym);
        xcb_change_keyboard_mapping(connection_, 1, keycode, map.per, column.data());
      }
      if (!remapped.empty()) sync();
      for (const auto& [keycode, level] : pending) {
        if (level == 1) fake(XCB_KEY_PRESS, shiftKeycode(map));
        fake(XCB_KEY_PRESS, keycode);
        fake(XCB_KEY_RELEASE, keycode);
        if (level == 1) fake(XCB_KEY_RELEASE, shiftKeycode(map));
      }
      if (!remapped.empty()) {
        sync();
        std::this_thread::sleep_for(kRemapSettle);
        std::vector<xcb_keysym_t> empty(map.per, 0);
        for (const auto& [keysym, keycode] : remapped) {
          xcb_change_keyboard_mapping(connection_, 1, keycode, map.per, empty.data());
        }
      }
      sync();
      pending.clear();
      remapped.clear();
    };

    for (char32_t c : code_points(text)) {
      auto keysym = keysym_for(c);
      if (!keysym) continue;
      if (auto found = map.find(*keysym); found && (found->second == 0 || shiftKeycode(map))) {
        pending.push_back(*found);
        continue;
      }
      auto already = std::find_if(remapped.begin(), remapped.end(),
                                  [&](const auto& entry) { return entry.first == *keysym; });
      if (already != remapped.end()) {
        pending.emplace_back(already->second, 0);
        continue;
      }
      if (spare.empty()) continue;  // a keyboard map without a free keycode types nothing new
      if (remapped.size() == spare.size()) flush();
      xcb_keycode_t keycode = spare[remapped.size()];
      remapped.emplace_back(*keysym, keycode);
      pending.emplace_back(keycode, 0);
    }
    flush();
  }

  xcb_keycode_t shiftKeycode(const KeyMap& map) {
    auto found = map.find(XK_Shift_L);
    return found ? found->first : 0;
  }

  xcb_connection_t* connection_;
  std::string name_;
  xcb_screen_t* screen_;
  xcb_window_t root_;
  xcb_atom_t activeWindow_;
  xcb_atom_t wmCheck_;
  bool monitors_;
  uint64_t heldFlags_ = 0;     // modifiers the phone holds (the last flags-changed event)
  uint64_t pressedFlags_ = 0;  // modifier keys this desktop holds down right now
  std::set<uint8_t> pressedButtons_;
  double scrollRestX_ = 0;
  double scrollRestY_ = 0;
};

}  // namespace

std::unique_ptr<Desktop> Desktop::create() {
  const char* display = std::getenv("DISPLAY");
  if (display && *display) {
    int number = 0;
    x11::Connection connection = x11::open_display(display, &number);
    if (!connection) {
      return std::make_unique<RecordingDesktop>(std::string("can't open X display ") + display);
    }
    if (!x11::has_extension(connection.get(), &xcb_test_id)) {
      return std::make_unique<RecordingDesktop>(std::string("X display ") + display +
                                                " has no XTEST extension");
    }
    xcb_screen_t* screen = x11::screen_at(connection.get(), number);
    return std::make_unique<X11Desktop>(connection.release(), screen, display);
  }
  return std::make_unique<RecordingDesktop>("no X display (DISPLAY is not set)");
}

}  // namespace platform::input
