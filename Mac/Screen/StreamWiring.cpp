#include "Mac/Core/Runtime.h"
#include "Mac/Displays/RemoteWake.h"
#include "Mac/Input/Input.h"
#include "Mac/Notifications/NotificationsFeed.h"
#include "Mac/Screen/ScreenMedia.h"
#include "Mac/Screen/StreamHooks.h"
#include "Mac/Screen/VirtualScreen.h"
#include "platform/capture/capture.h"
#include "platform/pasteboard/pasteboard.h"
#include "platform/permissions/permissions.h"

namespace tavlo {
namespace {

// The app's one injector, as the stream sessions see it.
class Injector : public StreamInput {
 public:
  void handle(std::string_view batch) override { input_.handle(batch); }
  void releaseHeld() override { input_.releaseAll(); }

 private:
  Input input_;
};

// Viewing sessions wake the displays and put them back to sleep when the last one ends, and keep
// the phone's display, which goes after 10 minutes without one. The wake counts each session
// once, however often it is reported, and tells the phone's display.
class ViewingSessions : public RemoteViewing {
 public:
  ViewingSessions() {
    // The wake lives on the GUI thread; this reaches it before any session does.
    Runtime::onMain([] {
      RemoteWake::shared().setVirtualScreen({[] { VirtualScreen::shared().sessionStarted(); },
                                             [] { VirtualScreen::shared().sessionEnded(); }});
    });
  }
  void starting(uintptr_t session) override { RemoteWake::shared().startingFromWorker(session); }
  void ended(uintptr_t session) override { RemoteWake::shared().endedFromWorker(session); }
};

// The control session's subscription to newly delivered notifications.
class LiveNotifications : public NotificationsLive {
 public:
  void setLive(Callback callback, uintptr_t owner) override {
    NotificationsFeed::setLive(std::move(callback), owner);
  }
};

}  // namespace

StreamHooks systemStreamHooks() {
  StreamHooks hooks;
  hooks.input = std::make_shared<Injector>();
  hooks.media = std::make_shared<ScreenMedia>();
  hooks.viewing = std::make_shared<ViewingSessions>();
  hooks.notifications = std::make_shared<LiveNotifications>();
  hooks.findWindow = listedWindow;
  hooks.screenName = screenName;
  hooks.accessibilityTrusted = [] {
    return platform::permissions::Permissions::shared().accessibility();
  };
  hooks.screenRecordingAllowed = [] { return platform::capture::screen_recording_allowed(); };
  hooks.mainQueue = Runtime::onMain;
  hooks.pasteboard = [] {
    using platform::pasteboard::Pasteboard;
    return PasteboardState{Pasteboard::changeCount(), Pasteboard::types()};
  };
  return hooks;
}

}  // namespace tavlo
