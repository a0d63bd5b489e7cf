#pragma once

// The phone's ways to the Mac's files: the quick folders the daemon serves itself (GET
// /api/files, /api/files/get, /api/files/thumb, POST /api/files/reveal), the file browser's two
// transfers relayed to the app as they stream (GET /api/fs/get, PUT /api/fs/put), files grants
// (POST /api/fs/grant and /api/fs/grant/revoke) and uploads into Downloads or onto the clipboard
// (POST /api/upload). Log target `tavlod::files`.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "daemon/src/http/http.h"

namespace tavlod::app_link {
struct AppLink;
}
namespace tavlod::state {
class SettingsStore;
}

namespace tavlod::files {

// How long a files grant lasts: 30 days.
inline constexpr int64_t kFilesGrantLifetime = 30 * 24 * 3600;
// The most bytes one POST /api/upload may bring: 512 MiB. Larger files take the file browser's
// PUT /api/fs/put, which has no limit.
inline constexpr uint64_t kUploadLimit = 512ull * 1024 * 1024;

// What the file routes reach: assembled once at start, never changed.
struct FileServices {
  std::shared_ptr<const app_link::AppLink> app;
  std::shared_ptr<state::SettingsStore> settings;
};

// Adds the file routes above to the phone router.
void add_routes(http::Router& phone, FileServices services);

}  // namespace tavlod::files
