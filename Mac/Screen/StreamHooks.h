#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "Mac/Clipboard/ClipboardWatch.h"
#include "Mac/Media/StreamMedia.h"

// The services outside the stream server that its sessions call, each behind a small interface.
// `systemStreamHooks()` (StreamWiring.cpp) says which implementation backs each one in the app;
// tests hand the server fakes. A hook left empty makes the feature behind it do nothing.
namespace tavlo {

// The one injector of the phone's pointer and keyboard input, shared by every session.
class StreamInput {
 public:
  virtual ~StreamInput() = default;
  // One batch {"events": [...]}, as the phone sent it; handled whole before the next batch.
  virtual void handle(std::string_view batch) = 0;
  // Lets go of whatever the phone left pressed (modifiers, then the left button), atomically with
  // respect to batches. Called whenever an authenticated session closes.
  virtual void releaseHeld() = 0;
};

// Wakes the displays around remote viewing and counts the viewing sessions.
class RemoteViewing {
 public:
  virtual ~RemoteViewing() = default;
  // A viewing session begins; returns once the displays are awake (this can take seconds).
  virtual void starting(uintptr_t session) = 0;
  // A viewing session that called `starting` has ended.
  virtual void ended(uintptr_t session) = 0;
};

// Newly delivered Mac notifications, to one live subscriber at a time.
class NotificationsLive {
 public:
  virtual ~NotificationsLive() = default;
  using Callback = std::function<void(const nlohmann::json& items)>;
  // With a callback: `owner` becomes the only subscriber and gets batches (a JSON array of at
  // most 5 items, newest first) of notifications delivered from now on. Without one: ends the
  // subscription when `owner` holds it. Returns at once.
  virtual void setLive(Callback callback, uintptr_t owner) = 0;
};

// A window in the window list, for naming what is being watched.
struct ListedWindow {
  std::optional<std::string> ownerName;
};

struct StreamHooks {
  std::shared_ptr<StreamMedia> media;
  std::shared_ptr<StreamInput> input;
  std::shared_ptr<RemoteViewing> viewing;
  std::shared_ptr<NotificationsLive> notifications;
  // Reads the general pasteboard; called on the main queue.
  std::function<PasteboardState()> pasteboard;
  // The Accessibility and Screen Recording permissions, for the statistics reply.
  std::function<bool()> accessibilityTrusted;
  std::function<bool()> screenRecordingAllowed;
  // The window list entry of one window; nothing when the list does not hold it.
  std::function<std::optional<ListedWindow>(uint32_t window)> findWindow;
  // The localized name of the screen showing a display; nothing when no screen shows it.
  std::function<std::optional<std::string>(uint32_t display)> screenName;
  // Runs work on the app's main (GUI) thread. Empty: the server's own main queue.
  std::function<void(std::function<void()>)> mainQueue;
};

// The implementations the app runs with.
StreamHooks systemStreamHooks();

}  // namespace tavlo
