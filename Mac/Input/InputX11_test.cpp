// Input against a real X server: Xvfb on a free display, and a test window that records the key
// and button events it receives.

#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <X11/keysym.h>
#include <gtest/gtest.h>
#include <xcb/xcb.h>
#include <nlohmann/json.hpp>

#include "Mac/Input/Input.h"
#include "Mac/Screen/StreamHooks.h"
#include "Mac/Screen/StreamProtocol.h"
#include "Mac/Screen/StreamServer.h"
#include "platform/capture/testing/xvfb.h"
#include "tests/phone/stream_client.h"
#include "tests/support/wait.h"

namespace tavlo {
namespace {

using nlohmann::json;

// Waits for real events from another process: a generous limit that only a broken test reaches.
constexpr auto kPatience = std::chrono::seconds(10);

// The server's keyboard map: keysyms per keycode, from the first keycode on.
struct KeyMap {
  uint8_t first = 0;
  uint8_t per = 0;
  std::vector<xcb_keysym_t> syms;

  static KeyMap read(xcb_connection_t* connection) {
    const xcb_setup_t* setup = xcb_get_setup(connection);
    KeyMap map;
    map.first = setup->min_keycode;
    auto* reply = xcb_get_keyboard_mapping_reply(
        connection,
        xcb_get_keyboard_mapping(connection, map.first, setup->max_keycode - map.first + 1),
        nullptr);
    if (!reply) return map;
    map.per = reply->keysyms_per_keycode;
    xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(reply);
    map.syms.assign(syms, syms + xcb_get_keyboard_mapping_keysyms_length(reply));
    free(reply);
    return map;
  }
  // The keysym of a keycode at one shift level (0 unshifted, 1 shifted); 0 when it has none.
  xcb_keysym_t at(int keycode, int level) const {
    size_t index = size_t(keycode - first) * per + level;
    return index < syms.size() ? syms[index] : 0;
  }
};

// A top-level window that records what it receives: key presses as keysyms (read through the
// keyboard map in force when the press arrives) with the modifier state, and button presses and
// releases with their position.
class TestWindow {
 public:
  struct Received {
    uint8_t type;     // XCB_KEY_PRESS, XCB_BUTTON_PRESS, XCB_BUTTON_RELEASE
    uint32_t detail;  // the keysym for keys, the button number for buttons
    uint16_t state;
    int16_t x;
    int16_t y;
  };

  explicit TestWindow(const std::string& display) {
    connection_ = xcb_connect(display.c_str(), nullptr);
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data;
    id = xcb_generate_id(connection_);
    uint32_t mask = XCB_CW_BACK_PIXEL | XCB_CW_EVENT_MASK;
    uint32_t values[] = {screen->white_pixel,
                         XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_BUTTON_PRESS |
                             XCB_EVENT_MASK_BUTTON_RELEASE | XCB_EVENT_MASK_STRUCTURE_NOTIFY};
    xcb_create_window(connection_, XCB_COPY_FROM_PARENT, id, screen->root, 100, 50, 400, 300, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, mask, values);
    keymap_ = KeyMap::read(connection_);
    xcb_map_window(connection_, id);
    xcb_flush(connection_);
    // Events arrive in order: once the window is mapped, everything after it is recorded.
    while (xcb_generic_event_t* event = xcb_wait_for_event(connection_)) {
      bool mapped = (event->response_type & 0x7f) == XCB_MAP_NOTIFY;
      free(event);
      if (mapped) break;
    }
    reader_ = std::thread([this] { read(); });
  }

  ~TestWindow() {
    xcb_destroy_window(connection_, id);
    xcb_flush(connection_);
    ::shutdown(xcb_get_file_descriptor(connection_), SHUT_RDWR);
    reader_.join();
    xcb_disconnect(connection_);
  }

  // Waits until `count` events other than modifier key presses have arrived, and returns those.
  std::vector<Received> waitFor(size_t count) {
    std::unique_lock hold(mutex_);
    arrived_.wait_for(hold, kPatience, [&] { return plain().size() >= count; });
    return plain();
  }

  // The modifier keys pressed so far, in order.
  std::vector<uint32_t> modifierPresses() {
    std::lock_guard hold(mutex_);
    std::vector<uint32_t> keysyms;
    for (const auto& r : received_) {
      if (r.type == XCB_KEY_PRESS && isModifier(r.detail)) keysyms.push_back(r.detail);
    }
    return keysyms;
  }

  xcb_window_t id = 0;

 private:
  uint32_t keysym(xcb_keycode_t code, uint16_t state) {
    xcb_keysym_t upper = keymap_.at(code, 1);
    return (state & XCB_MOD_MASK_SHIFT) && upper != 0 ? upper : keymap_.at(code, 0);
  }

  void read() {
    while (xcb_generic_event_t* event = xcb_wait_for_event(connection_)) {
      uint8_t type = event->response_type & 0x7f;
      if (type == XCB_MAPPING_NOTIFY) keymap_ = KeyMap::read(connection_);
      if (type == XCB_KEY_PRESS) {
        auto* key = reinterpret_cast<xcb_key_press_event_t*>(event);
        push({type, keysym(key->detail, key->state), key->state, key->event_x, key->event_y});
      }
      if (type == XCB_BUTTON_PRESS || type == XCB_BUTTON_RELEASE) {
        auto* button = reinterpret_cast<xcb_button_press_event_t*>(event);
        push({type, button->detail, button->state, button->event_x, button->event_y});
      }
      free(event);
    }
  }

  static bool isModifier(uint32_t keysym) { return keysym >= XK_Shift_L && keysym <= XK_Hyper_R; }

  std::vector<Received> plain() const {
    std::vector<Received> out;
    for (const auto& r : received_) {
      if (!(r.type == XCB_KEY_PRESS && isModifier(r.detail))) out.push_back(r);
    }
    return out;
  }

  void push(Received received) {
    std::lock_guard hold(mutex_);
    received_.push_back(received);
    arrived_.notify_all();
  }

  xcb_connection_t* connection_;
  KeyMap keymap_;
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<Received> received_;
  std::thread reader_;
};

// The server's own view: where the pointer is, which buttons and keys are down.
class ServerState {
 public:
  explicit ServerState(const std::string& display)
      : connection_(xcb_connect(display.c_str(), nullptr)) {
    root_ = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data->root;
  }
  ~ServerState() { xcb_disconnect(connection_); }

  std::pair<int, int> pointer(uint16_t* mask = nullptr) {
    auto* reply =
        xcb_query_pointer_reply(connection_, xcb_query_pointer(connection_, root_), nullptr);
    std::pair<int, int> at{reply->root_x, reply->root_y};
    if (mask) *mask = reply->mask;
    free(reply);
    return at;
  }

  std::vector<xcb_keysym_t> keysDown() {
    auto* keys = xcb_query_keymap_reply(connection_, xcb_query_keymap(connection_), nullptr);
    KeyMap map = KeyMap::read(connection_);
    std::vector<xcb_keysym_t> down;
    for (int code = map.first; code < 256; ++code) {
      if (keys->keys[code / 8] & (1 << (code % 8))) down.push_back(map.at(code, 0));
    }
    free(keys);
    return down;
  }

  // Whether any keycode carries `keysym`: a borrowed keycode that was not emptied again would.
  bool mapped(xcb_keysym_t keysym) {
    KeyMap map = KeyMap::read(connection_);
    return std::find(map.syms.begin(), map.syms.end(), keysym) != map.syms.end();
  }

 private:
  xcb_connection_t* connection_;
  xcb_window_t root_;
};

class InputOnX11 : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = platform::capture::testing::Xvfb::start(1280, 800);
    ASSERT_TRUE(started) << started.error().message;
    xvfb = std::move(started.value());
    window = std::make_unique<TestWindow>(xvfb->display());
    server = std::make_unique<ServerState>(xvfb->display());
    input = std::make_unique<Input>();
  }

  void send(const std::vector<json>& records) { input->handle(json{{"events", records}}.dump()); }

  std::unique_ptr<platform::capture::testing::Xvfb> xvfb;
  std::unique_ptr<TestWindow> window;
  std::unique_ptr<ServerState> server;
  std::unique_ptr<Input> input;
};

TEST_F(InputOnX11, BatchesMoveClickAndTypeIntoAWindow) {
  json at = window->id;
  // The window spans (100, 50) to (500, 350) on a 1280 x 800 screen.
  send({{{"t", "focus"}, {"window", at}},
        {{"t", "point"}, {"window", at}, {"x", 0.25}, {"y", 0.5}}});
  EXPECT_EQ(server->pointer(), (std::pair{200, 200}));
  send({{{"t", "move"}, {"dx", 10.5}, {"dy", -20}}});
  EXPECT_EQ(server->pointer(), (std::pair{210, 180}));
  send({{{"t", "move"}, {"dx", 5000}}});
  EXPECT_EQ(server->pointer(), (std::pair{1279, 180}));  // kept on the screen
  send({{{"t", "point"}, {"window", at}, {"x", 0.5}, {"y", 0.5}}});

  send({{{"t", "click"}},
        {{"t", "click"}, {"button", "right"}},
        {{"t", "scroll"}, {"dy", 100}},    // two wheel steps up, 20 px carried
        {{"t", "scroll"}, {"dy", 20}},     // the carried 20 make a third
        {{"t", "scroll"}, {"dx", -45}}});  // one step right
  auto buttons = window->waitFor(12);
  ASSERT_EQ(buttons.size(), 12u);
  std::vector<std::pair<uint8_t, uint32_t>> seen;
  for (const auto& r : buttons) {
    seen.emplace_back(r.type, r.detail);
    EXPECT_EQ(r.x, 200);
    EXPECT_EQ(r.y, 150);
  }
  const uint8_t kPress = XCB_BUTTON_PRESS, kRelease = XCB_BUTTON_RELEASE;
  EXPECT_EQ(seen, (std::vector<std::pair<uint8_t, uint32_t>>{{kPress, 1},
                                                             {kRelease, 1},
                                                             {kPress, 3},
                                                             {kRelease, 3},
                                                             {kPress, 4},
                                                             {kRelease, 4},
                                                             {kPress, 4},
                                                             {kRelease, 4},
                                                             {kPress, 4},
                                                             {kRelease, 4},
                                                             {kPress, 7},
                                                             {kRelease, 7}}));

  // Keys by name with a modifier, then text with characters the US map has (some shifted) and
  // ones it lacks, which go through a borrowed keycode.
  send({{{"t", "key"}, {"key", "A"}, {"mods", {"ctrl"}}},
        {{"t", "key"}, {"key", "return"}},
        {{"t", "text"}, {"text", "Hi é😀!"}}});
  auto all = window->waitFor(12 + 8);
  ASSERT_EQ(all.size(), 20u);
  std::vector<uint32_t> keysyms;
  for (size_t i = 12; i < all.size(); ++i) {
    EXPECT_EQ(all[i].type, XCB_KEY_PRESS);
    keysyms.push_back(all[i].detail);
  }
  EXPECT_EQ(keysyms, (std::vector<uint32_t>{XK_a, XK_Return, XK_H, XK_i, XK_space, XK_eacute,
                                            0x0101f600, XK_exclam}));
  EXPECT_EQ(window->modifierPresses(),
            (std::vector<uint32_t>{XK_Control_L, XK_Control_L, XK_Shift_L, XK_Shift_L}));
  EXPECT_TRUE(all[12].state & XCB_MOD_MASK_CONTROL);
  EXPECT_FALSE(all[13].state & XCB_MOD_MASK_CONTROL);  // the modifier went with its key
  EXPECT_FALSE(server->mapped(0x0101f600));            // the borrowed keycode is empty again
  EXPECT_TRUE(server->keysDown().empty());
}

TEST_F(InputOnX11, ReleaseLeavesNoButtonOrModifierHeld) {
  send({{{"t", "point"}, {"window", window->id}},
        {{"t", "mods"}, {"mods", {"shift", "cmd"}}},
        {{"t", "down"}}});
  uint16_t mask = 0;
  server->pointer(&mask);
  EXPECT_TRUE(mask & XCB_BUTTON_MASK_1);
  auto down = server->keysDown();
  std::sort(down.begin(), down.end());
  EXPECT_EQ(down, (std::vector<xcb_keysym_t>{XK_Shift_L, XK_Super_L}));

  // A text typed meanwhile goes in without the held modifiers, which are then held again.
  send({{{"t", "text"}, {"text", "a"}}});
  auto typed = window->waitFor(2);
  ASSERT_EQ(typed.size(), 2u);
  EXPECT_EQ(typed[0].type, XCB_BUTTON_PRESS);
  EXPECT_EQ(typed[1].detail, uint32_t(XK_a));
  EXPECT_FALSE(typed[1].state & XCB_MOD_MASK_SHIFT);
  EXPECT_EQ(server->keysDown().size(), 2u);

  input->releaseAll();
  server->pointer(&mask);
  EXPECT_FALSE(mask & (XCB_BUTTON_MASK_1 | XCB_BUTTON_MASK_2 | XCB_BUTTON_MASK_3));
  EXPECT_TRUE(server->keysDown().empty());
  auto all = window->waitFor(4);
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[2].type, XCB_BUTTON_RELEASE);
}

TEST_F(InputOnX11, ReadsTheScreenAndTheWindows) {
  auto desktop = platform::input::Desktop::create();
  ASSERT_TRUE(desktop->live());
  EXPECT_EQ(desktop->displays(), (std::vector<platform::input::Rect>{{0, 0, 1280, 800}}));
  EXPECT_EQ(desktop->mainDisplay(), (platform::input::Rect{0, 0, 1280, 800}));
  EXPECT_EQ(desktop->windowBounds(window->id), (platform::input::Rect{100, 50, 400, 300}));
  EXPECT_FALSE(desktop->windowBounds(0x7ffffff0));
  EXPECT_FALSE(desktop->raiseWindow(0x7ffffff0));
  EXPECT_EQ(desktop->frontWindow(), window->id);
}

// The phone's input messages through the stream server on its port, with the app's own hooks:
// batches reach the X server, and the session's end lets go of what the phone held.
TEST_F(InputOnX11, PhoneInputMessagesDriveTheDesktopUntilTheSessionCloses) {
  StreamServer::Options options;
  options.accessCode = [] { return std::string("phone-code"); };
  options.hooks = systemStreamHooks();
  StreamServer stream(std::move(options));
  stream.start();
  testing::eventually([&] { return stream.port() != 0; }, kPatience);
  ASSERT_EQ(stream.port(), loopback::kStreamPort);
  auto connected = phone::StreamClient::connect(loopback::kStreamPort);
  ASSERT_TRUE(connected) << connected.error().message;
  auto phone = std::move(connected.value());
  ASSERT_TRUE(phone->authenticate("phone-code"));

  // A ping after the input is answered once the input has been handled.
  auto handled = [&] {
    phone->send(stream::kPing, "");
    return phone->next(stream::kPong).has_value();
  };
  json at = window->id;
  phone->sendJson(stream::kInput, {{"events",
                                    {{{"t", "point"}, {"window", at}, {"x", 0}, {"y", 0}},
                                     {{"t", "mods"}, {"mods", {"alt"}}},
                                     {{"t", "down"}},
                                     {{"t", "move"}, {"dx", 40}, {"dy", 30}}}}});
  ASSERT_TRUE(handled());
  uint16_t mask = 0;
  EXPECT_EQ(server->pointer(&mask), (std::pair{140, 80}));
  EXPECT_TRUE(mask & XCB_BUTTON_MASK_1);
  EXPECT_EQ(server->keysDown(), (std::vector<xcb_keysym_t>{XK_Alt_L}));
  auto pressed = window->waitFor(1);
  ASSERT_EQ(pressed.size(), 1u);
  EXPECT_EQ(pressed[0].type, XCB_BUTTON_PRESS);
  EXPECT_TRUE(pressed[0].state & XCB_MOD_MASK_1);  // Alt went with the press

  phone.reset();
  testing::eventually(
      [&] {
        server->pointer(&mask);
        return !(mask & XCB_BUTTON_MASK_1) && server->keysDown().empty();
      },
      kPatience);
  EXPECT_FALSE(mask & XCB_BUTTON_MASK_1);
  EXPECT_TRUE(server->keysDown().empty());
  auto released = window->waitFor(2);
  ASSERT_EQ(released.size(), 2u);
  EXPECT_EQ(released[1].type, XCB_BUTTON_RELEASE);
  EXPECT_EQ(released[1].x, 40);
  EXPECT_EQ(released[1].y, 30);
}

}  // namespace
}  // namespace tavlo
