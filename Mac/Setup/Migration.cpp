#include "Mac/Setup/Migration.h"

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "Mac/Core/AppLog.h"
#include "common/files.h"
#include "platform/defaults/defaults.h"

namespace tavlo {
namespace {

constexpr const char* kFormerName = "Quorvant";
constexpr const char* kFormerDomain = "com.velmora.quorvant.mac";
constexpr const char* kMigratedFlag = "migratedFromQuorvant";

// The folder step: the daemon may have moved the folder already at its own start, so the new
// folder's presence alone says the step is done.
void moveFolder() {
  std::string base = join_path(home_dir(), "Library/Application Support");
  std::string former = join_path(base, kFormerName);
  std::string current = join_path(base, "Tavlo");
  std::error_code ec;
  if (std::filesystem::exists(current, ec) || ec) return;
  if (!std::filesystem::exists(former, ec)) return;
  if (std::rename(former.c_str(), current.c_str()) != 0) return;
  std::ofstream(join_path(current, ".moved-from-quorvant"));
  log("migration: moved settings from Quorvant to Tavlo");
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
    log("migration: copied " + std::to_string(entries.size()) + " preferences from " + kFormerName);
  }
  (void)app.setBool(kMigratedFlag, true);
}

}  // namespace

void Migration::run() {
  moveFolder();
  copyPreferences();
}

}  // namespace tavlo
