/*
 * Checks the media keys at two levels. The first tests post to a recording desktop and compare the
 * raw events field by field. The last one runs a virtual X server in which a second client grabs
 * the next-track key, and waits until the press and the release reach that client. The grabber may
 * add the key to the server's keyboard map, so it is set up before the desktop is created.
 */
#include "Mac/Apps/MediaKeys.h"
#include "Mac/Apps/testing/AppsTesting.h"

#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <xcb/xcb.h>
#include <nlohmann/json.hpp>

#include "platform/capture/testing/xvfb.h"

namespace tavlo {
namespace {

using platform::input::EventKind;
using platform::input::RecordingDesktop;

TEST(MediaKeys, PressAndReleaseTheActionsKey) {
  struct Case {
    const char* action;
    int64_t down;
    int64_t up;
  };
  // The codes 16, 17 and 18 are 0x10, 0x11 and 0x12 in the upper half; 0xa00 below them means down
  // and 0xb00 up.
  for (const auto& c : {Case{"playpause", 0x100a00, 0x100b00}, Case{"next", 0x110a00, 0x110b00},
                        Case{"previous", 0x120a00, 0x120b00}}) {
    RecordingDesktop desktop;
    auto reply = MediaKeys::media(
        testing::postRequest("/api/media", nlohmann::json{{"action", c.action}}.dump()), desktop);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, R"({"ok":true})");
    ASSERT_EQ(desktop.events.size(), 2u) << c.action;
    for (int i = 0; i < 2; ++i) {
      const auto& event = desktop.events[i];
      EXPECT_EQ(event.kind, EventKind::kSystemDefined);
      EXPECT_EQ(event.subtype, 8);
      EXPECT_EQ(event.data1, i == 0 ? c.down : c.up) << c.action;
      EXPECT_EQ(event.flags, i == 0 ? 0xa00u : 0xb00u);
      EXPECT_EQ(event.data2, -1);
    }
  }
}

TEST(MediaKeys, RefuseAnyOtherAction) {
  // Names match by exact letters, so "Next" fails, and 17 fails although it is the code of "next",
  // because the action must be a string.
  for (const char* body : {R"({"action":"Next"})", R"({"action":"NEXT"})", R"({"action":"stop"})",
                           R"({"action":17})", R"({})", "", "not json", R"(["next"])"}) {
    RecordingDesktop desktop;
    auto reply = MediaKeys::media(testing::postRequest("/api/media", body), desktop);
    EXPECT_EQ(reply.status, 400) << body;
    EXPECT_EQ(reply.body, R"({"error":"unknown action"})");
    EXPECT_TRUE(desktop.events.empty());
  }
}

// An X client that grabs the next-track key, as a media player or the desktop does, and records
// the presses and releases it gets.
class MediaKeyGrabber {
 public:
  // The order matters: the keycode is known before the grab, the grab is in force before the
  // constructor returns, and the thread starts last because it reads `keycode` without the lock.
  explicit MediaKeyGrabber(const std::string& display)
      : connection_(xcb_connect(display.c_str(), nullptr)) {
    xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data->root;
    keycode = nextTrackKeycode();
    // Any modifier state matches, so a lock key that is on does not defeat the grab. The
    // asynchronous modes keep the keyboard from freezing at each press.
    xcb_grab_key(connection_, 1, root, XCB_MOD_MASK_ANY, keycode, XCB_GRAB_MODE_ASYNC,
                 XCB_GRAB_MODE_ASYNC);
    // The reply itself is not needed. The server handles a connection's requests in order, so once
    // it answers this one the grab has been processed, and a key sent by another client cannot
    // come too early.
    free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
    reader_ = std::thread([this] { read(); });
  }
  ~MediaKeyGrabber() {
    ::shutdown(xcb_get_file_descriptor(connection_), SHUT_RDWR);
    reader_.join();
    xcb_disconnect(connection_);
  }

  // The presses (XCB_KEY_PRESS) and releases of the grabbed key, once `count` have arrived.
  std::vector<uint8_t> waitFor(std::size_t count) {
    std::unique_lock hold(mutex_);
    // After 10 s without enough events the wait gives up and returns what has come, so the
    // comparison fails instead of the test hanging.
    arrived_.wait_for(hold, std::chrono::seconds(10), [&] { return received_.size() >= count; });
    return received_;
  }

  xcb_keycode_t keycode = 0;

 private:
  static constexpr xcb_keysym_t kAudioNext = 0x1008FF17;

  // The keycode of XF86AudioNext, put on the first empty keycode when the map has none, as a
  // keyboard with media keys has it.
  xcb_keycode_t nextTrackKeycode() {
    const xcb_setup_t* setup = xcb_get_setup(connection_);
    uint8_t first = setup->min_keycode;
    auto* reply = xcb_get_keyboard_mapping_reply(
        connection_, xcb_get_keyboard_mapping(connection_, first, setup->max_keycode - first + 1),
        nullptr);
    // The map is one flat array with `per` symbols for each keycode. With 7 per keycode and 8 as
    // the first, row 2 covers entries 14 to 20 and belongs to keycode 10.
    int per = reply->keysyms_per_keycode;
    xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(reply);
    int count = xcb_get_keyboard_mapping_keysyms_length(reply) / per;
    std::optional<xcb_keycode_t> found, empty;
    for (int i = 0; i < count; ++i) {
      bool blank = true;
      for (int column = 0; column < per; ++column) {
        if (syms[i * per + column] == kAudioNext) found = xcb_keycode_t(first + i);
        blank = blank && syms[i * per + column] == 0;
      }
      if (blank && !empty) empty = xcb_keycode_t(first + i);
    }
    free(reply);
    if (found) return *found;
    // The symbol fills every column, so the key means next-track under any modifier. The change
    // goes out on the same connection as the later grab and is thus handled before it.
    std::vector<xcb_keysym_t> column(per, kAudioNext);
    xcb_change_keyboard_mapping(connection_, 1, *empty, per, column.data());
    return *empty;
  }

  void read() {
    while (xcb_generic_event_t* event = xcb_wait_for_event(connection_)) {
      // The top bit marks events sent by another client; without the mask those would match
      // neither type.
      uint8_t type = event->response_type & 0x7f;
      if (type == XCB_KEY_PRESS || type == XCB_KEY_RELEASE) {
        // Presses and releases share one layout in xcb, so one cast serves both.
        auto* key = reinterpret_cast<xcb_key_press_event_t*>(event);
        if (key->detail == keycode) {
          std::lock_guard hold(mutex_);
          received_.push_back(type);
          arrived_.notify_all();
        }
      }
      free(event);
    }
  }

  xcb_connection_t* connection_;
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<uint8_t> received_;
  std::thread reader_;
};

TEST(MediaKeysX11, NextReachesAClientThatGrabsTheNextTrackKey) {
  auto xvfb = platform::capture::testing::Xvfb::start(640, 480);
  ASSERT_TRUE(xvfb) << xvfb.error().message;
  MediaKeyGrabber grabber((*xvfb)->display());
  auto desktop = platform::input::Desktop::create();
  // Stops here when the desktop has no display, which would otherwise look like a key that never
  // arrived.
  ASSERT_TRUE(desktop->live()) << desktop->description();

  EXPECT_EQ(
      MediaKeys::media(testing::postRequest("/api/media", R"({"action":"next"})"), *desktop).status,
      200);
  EXPECT_EQ(grabber.waitFor(2), (std::vector<uint8_t>{XCB_KEY_PRESS, XCB_KEY_RELEASE}));
}

}  // namespace
}  // namespace tavlo
