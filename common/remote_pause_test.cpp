#include "common/remote_pause.h"

#include <gtest/gtest.h>

namespace tavlo::remote_pause {
namespace {

TEST(RemotePause, RefusesEveryPhoneRouteThatShowsOrActsOnTheMac) {
  const char* refused[] = {
      // files, both programs' routes and the transfers
      "/api/fs/get", "/api/fs/put", "/api/fs/list", "/api/fs/roots", "/api/fs/open",
      "/api/fs/grant", "/api/files", "/api/files/get", "/api/files/reveal", "/api/upload",
      // clipboard, apps, windows, screen and input, terminals
      "/api/clipboard", "/api/apps/running", "/api/apps/launch", "/api/open", "/api/icon",
      "/api/windows/action", "/api/screen/frame", "/api/screen/displays", "/api/input",
      "/ws/screen", "/ws/terminal", "/api/terminal/suggest",
      // lock and power, processes, telemetry, developer tools, the app's reopening
      "/api/mac", "/api/power/mac", "/api/process", "/api/processes", "/api/system", "/api/alerts",
      "/api/now", "/api/dev/container", "/api/mac-app/open",
      // sound, monitors, notifications, updates
      "/api/sound", "/api/media", "/api/state", "/api/switch", "/api/power", "/api/displays",
      "/api/notifications", "/api/notifications/act", "/api/update",
      // near misses of the answered paths
      "/api/hello/", "/api/status/", "/api/devicesx", "/api/fs/grant/revoke/x", "/ws/live/",
      "/api/pair/start/x"};
  for (const char* path : refused) EXPECT_TRUE(refuses(path)) << path;
}

TEST(RemotePause, AnswersWhatFindsThePairsOrShowsThePause) {
  const char* answered[] = {
      "/health", "/api/hello", "/api/pair/start", "/api/pair/finish", "/api/elevate", "/api/status",
      "/api/capabilities", "/api/devices", "/api/devices/3fa2", "/api/fs/grant/revoke", "/ws/live",
      // the app's routes for the daemon alone, and paths that are no phone route
      "/internal/capabilities", "/internal/clipboard-file", "/", "/apix"};
  for (const char* path : answered) EXPECT_FALSE(refuses(path)) << path;
}

}  // namespace
}  // namespace tavlo::remote_pause
