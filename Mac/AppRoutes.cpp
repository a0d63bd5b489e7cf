/*
 * Gives one LocalAPI its route sets and connects them to the app's shared objects. Some sets need
 * only the API; the screen, sound, pairing, monitor and capability sets are also handed objects or
 * callbacks, so they need not find these themselves. The callbacks store no values: each call
 * reads the shared object anew, so an answer follows changes made after registration. Those that
 * must run on the main thread go through Runtime::onMainAndWait.
 */
#include "Mac/AppRoutes.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "Mac/API/LocalAPI.h"
#include "Mac/Apps/MacRoutes.h"
#include "Mac/Apps/MediaKeys.h"
#include "Mac/Away/AwayMode.h"
#include "Mac/Backup/BackupRoutes.h"
#include "Mac/Capabilities/CapabilityRoutes.h"
#include "Mac/Clipboard/ClipboardRoutes.h"
#include "Mac/Core/Runtime.h"
#include "Mac/Displays/RemoteWake.h"
#include "Mac/Files/FileRoutes.h"
#include "Mac/HomeAssistant/HomeAssistant.h"
#include "Mac/Model/AppModel.h"
#include "Mac/Monitors/MonitorRoutes.h"
#include "Mac/Monitors/Monitors.h"
#include "Mac/Notifications/NotificationClicker.h"
#include "Mac/Notifications/NotificationsFeed.h"
#include "Mac/Pairing/PairingCard.h"
#include "Mac/Pairing/PairingModel.h"
#include "Mac/Pairing/PairingRoutes.h"
#include "Mac/Screen/ScreenRoutes.h"
#include "Mac/Screen/StreamServer.h"
#include "Mac/Screen/VirtualDisplayDiagnostic.h"
#include "Mac/Screen/VirtualScreen.h"
#include "Mac/Sound/Sound.h"
#include "Mac/System/SystemRoutes.h"
#include "Mac/Terminal/TerminalSuggestions.h"
#include "Mac/Updates/Updates.h"
#include "Mac/Windows/WindowActions.h"
#include "platform/permissions/permissions.h"
#include "platform/sound/sound.h"

namespace tavlo {
namespace {

// Builds the callbacks through which the screen routes learn of streaming, permissions, monitors
// and displays. Nothing is read while they are being built, except the address of the shared
// virtual screen.
ScreenRoutes::Sources screenSources() {
  using platform::permissions::Permissions;
  ScreenRoutes::Sources sources;
  sources.paused = [] { return StreamServer::shared().paused(); };
  sources.input = [] { return StreamServer::shared().input(); };
  sources.accessibility = [] { return Permissions::shared().accessibility(); };
  sources.screenRecording = [] { return Permissions::shared().screen_recording(); };
  sources.virtualScreen = &VirtualScreen::shared();
  sources.monitors = [] {
    std::vector<ScreenRoutes::ConfiguredMonitor> configured;
    // The block fills `configured` by reference and the list is returned right after, so the call
    // has to wait for the block to finish. Screens and monitors are read in the same block, so
    // that they match each other.
    Runtime::onMainAndWait([&] {
      auto& monitors = Monitors::shared();
      auto paired = monitors.screens();
      for (const auto& monitor : monitors.monitors) {
        // A monitor without a screen is still listed, with no display, so the routes see all
        // configured monitors and not just those in use.
        auto display = paired.find(monitor->id);
        configured.push_back(
            {display == paired.end() ? std::nullopt : std::optional(display->second), monitor->name,
             monitor->role});
      }
    });
    return configured;
  };
  sources.parkedDisplay = [] {
    std::optional<uint32_t> parked;
    // `parked` stays empty when no display is parked; as above, the wait is what makes returning
    // it valid.
    Runtime::onMainAndWait([&] { parked = AwayMode::shared().parkedDisplay(); });
    return parked;
  };
  // A picture while no phone watches puts off the displays' return to sleep.
  sources.pictureOutsideSession = [] {
    Runtime::onMainAndWait([] { RemoteWake::shared().frameRequested(); });
  };
  return sources;
}

}  // namespace

// Registers the sets and builds the capability sources on the way, since no other set uses them.
void AppRoutes::registerRoutes(LocalAPI& api) {
  // The local API keeps one handler per method and path, and no two sets here serve the same
  // one, so the order below changes nothing.
  ScreenRoutes::registerRoutes(api, screenSources());
  MacRoutes::registerRoutes(api);
  MediaKeys::registerRoutes(api);
  Sound::registerRoutes(api, platform::sound::SoundDevices::shared());
  ClipboardRoutes::registerRoutes(api);
  Updates::registerRoutes(api);
  // The monitor routes' self-test of displays of the app's own.
  api.route("POST", "/internal/vd-test", [](const APIRequest&) {
    // The test runs anew on each request, and its result is the whole answer.
    return APIResponse::json(VirtualDisplayDiagnostic::shared().run());
  });
  // The last member lets the pairing routes refresh the app model's server without knowing the
  // model.
  PairingRoutes::registerRoutes(api, {PairingCard::shared(), PairingModel::shared(),
                                      [] { AppModel::shared().server().refresh(); }});
  SystemRoutes::registerRoutes(api);
  FileRoutes::registerRoutes(api);
  MonitorRoutes::registerRoutes(api, Monitors::shared());
  CapabilityRoutes::Sources capabilities;
  capabilities.monitors = [] { return static_cast<int>(Monitors::shared().monitors.size()); };
  capabilities.gameMode = [] {
    const auto& monitors = Monitors::shared().monitors;
    // With no monitors this is false; one monitor in game mode is enough to make it true.
    return std::any_of(monitors.begin(), monitors.end(), [](const auto& m) { return m->game; });
  };
  capabilities.homeAssistant = [] { return HomeAssistant::shared().connected(); };
  // Both permissions are read from the same object as in screenSources(), so the two route sets
  // cannot disagree about its source.
  capabilities.screenRecording = [] {
    return platform::permissions::Permissions::shared().screen_recording();
  };
  capabilities.accessibility = [] {
    return platform::permissions::Permissions::shared().accessibility();
  };
  // The sources are moved away here, so any further callback has to be set before this line.
  CapabilityRoutes::registerRoutes(api, std::move(capabilities));
  WindowActions::registerRoutes(api);
  NotificationsFeed::registerRoutes(api);
  NotificationClicker::registerRoutes(api);
  BackupRoutes::registerRoutes(api);
  TerminalSuggestions::registerRoutes(api);
}

}  // namespace tavlo
