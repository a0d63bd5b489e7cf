#include "Mac/Setup/Migration.h"

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "Mac/Core/AppLog.h"
#include "common/files.h"
#include "common/former_product.h"
#include "platform/defaults/defaults.h"

namespace tavlo {
namespace {

constexpr const char* kFormerDomain = "com.velmora.quorvant.mac";
constexpr const char* kMigratedFlag = "migratedFromQuorvant";

// The folder step: the daemon may have moved the folder already at its own start, so the new
// folder's presence alone says the step is done.
void moveFolder() {
  std::string former = former_app_support_dir();
  std::string current = app_support_dir();
  std::error_code ec;
  if (std::filesystem::exists(current, ec) || ec) return;
  if (!std::filesystem::exists(former, ec)) return;
  if (std::rename(former.c_str(), current.c_str()) != 0) return;
  std::ofstream(join_path(current, kMovedFromFormerMarker));
  log("migration: moved settings from " + std::string(kFormerProductName) + " to Tavlo");
}

// The preference step: former values fill only the keys this app has no value for.
void copyPreferences() {
  auto& app = platform::Defaults::standard();
  if (app.boolValue(kMigratedFlag)) return;
  platform::Defaults former(kFormerDomain);
  if (auto entries = former.persistentDomain().value_or(platform::Plist::dictionary({})).entries();
      !entries.empty()) {
    for (const auto& [key, value] : entries) {
      if (!app.object(key)) (void)app.set(key, value);
    }
    (void)former.removePersistentDomain();
    log("migration: copied " + std::to_string(entries.size()) + " preferences from " +
        std::string(kFormerProductName));
  }
  (void)app.setBool(kMigratedFlag, true);
}

}  // namespace

void Migration::run() {
  moveFolder();
  copyPreferences();
}

}  // namespace tavlo
