#include "Mac/AppRoutes.h"

#include "Mac/API/LocalAPI.h"
#include "Mac/Files/FileRoutes.h"
#include "Mac/Updates/Updates.h"

namespace tavlo {

void AppRoutes::registerRoutes(LocalAPI& api) {
  // The app's route sets register here, in this order: screen routes, MacRoutes, Updates, the
  // pairing-code card, SystemRoutes, FileRoutes, monitor routes, CapabilityRoutes, WindowActions,
  // NotificationsFeed, NotificationClicker, BackupRoutes, terminal extras.
  Updates::registerRoutes(api);
  FileRoutes::registerRoutes(api);
}

}  // namespace tavlo
