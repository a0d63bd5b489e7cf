#include "Mac/Core/Runtime.h"
#include "Mac/Input/Input.h"
#include "Mac/Screen/ScreenMedia.h"
#include "Mac/Screen/StreamHooks.h"
#include "platform/capture/capture.h"
#include "platform/pasteboard/pasteboard.h"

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

}  // namespace

StreamHooks systemStreamHooks() {
  StreamHooks hooks;
  hooks.input = std::make_shared<Injector>();
  hooks.media = std::make_shared<ScreenMedia>();
  hooks.findWindow = listedWindow;
  hooks.screenName = screenName;
  hooks.screenRecordingAllowed = [] { return platform::capture::screen_recording_allowed(); };
  hooks.mainQueue = Runtime::onMain;
  hooks.pasteboard = [] {
    using platform::pasteboard::Pasteboard;
    return PasteboardState{Pasteboard::changeCount(), Pasteboard::types()};
  };
  return hooks;
}

}  // namespace tavlo
