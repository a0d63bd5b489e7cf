#include "Mac/AppRoutes.h"

#include "Mac/API/LocalAPI.h"
#include "Mac/Apps/MacRoutes.h"
#include "Mac/Capabilities/CapabilityRoutes.h"
#include "Mac/Clipboard/ClipboardRoutes.h"
#include "Mac/Files/FileRoutes.h"
#include "Mac/Model/AppModel.h"
#include "Mac/Pairing/PairingCard.h"
#include "Mac/Pairing/PairingModel.h"
#include "Mac/Pairing/PairingRoutes.h"
#include "Mac/System/SystemRoutes.h"
#include "Mac/Terminal/TerminalExtras.h"
#include "Mac/Updates/Updates.h"
#include "Mac/Windows/WindowActions.h"
#include "platform/permissions/permissions.h"

namespace tavlo {

void AppRoutes::registerRoutes(LocalAPI& api) {
  // The app's route sets register here, in this order: screen routes, MacRoutes, Updates, the
  // pairing-code card, SystemRoutes, FileRoutes, monitor routes, CapabilityRoutes, WindowActions,
  // NotificationsFeed, NotificationClicker, BackupRoutes, terminal extras.
  MacRoutes::registerRoutes(api);
  ClipboardRoutes::registerRoutes(api);
  Updates::registerRoutes(api);
  PairingRoutes::registerRoutes(api, {PairingCard::shared(), PairingModel::shared(),
                                      [] { AppModel::shared().server().refresh(); }});
  SystemRoutes::registerRoutes(api);
  FileRoutes::registerRoutes(api);
  // No monitor controller or Home Assistant client runs yet: no monitors, no game mode, no
  // connection.
  CapabilityRoutes::Sources capabilities;
  capabilities.screenRecording = [] {
    return platform::permissions::Permissions::shared().screen_recording();
  };
  capabilities.accessibility = [] {
    return platform::permissions::Permissions::shared().accessibility();
  };
  CapabilityRoutes::registerRoutes(api, std::move(capabilities));
  WindowActions::registerRoutes(api);
  TerminalExtras::registerRoutes(api);
}

}  // namespace tavlo
