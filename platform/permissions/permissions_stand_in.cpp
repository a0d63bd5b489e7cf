/*
 * Takes disk access and automation from environment variables, and the rest from the inherited
 * display checks. The variables are read at each call, so a test can change them while the object
 * lives.
 */
#include <cstdlib>
#include <mutex>
#include <string_view>

#include "platform/permissions/permissions_linux.h"

namespace platform::permissions {
namespace {

// An unset variable reads as empty. The view points into the environment, so use it before the
// variable changes.
std::string_view fixture(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// Guards the list below, which belongs to the process, not to one instance.
std::mutex pages_mutex;
std::vector<std::string> pages;

class StandInPermissions : public DisplayPermissions {
 public:
  bool full_disk_access() override { return fixture("TAVLO_FULL_DISK_ACCESS") == "allowed"; }

  Automation automation(bool) override {
    auto state = fixture("TAVLO_AUTOMATION");
    if (state == "allowed") return Automation::allowed;
    if (state == "denied") return Automation::denied;
    if (state == "notAsked") return Automation::notAsked;
    return Automation::unknown;
  }

  tavlo::Result<void> open_settings(const std::string& url) override {
    std::lock_guard lock(pages_mutex);
    pages.push_back(url);
    return tavlo::Error{kNoSystemSettings};
  }

  std::optional<std::string> unavailable(Kind) override { return std::nullopt; }
};

}  // namespace

std::unique_ptr<Permissions> create_stand_in() {
  return std::make_unique<StandInPermissions>();
}

std::vector<std::string> requested_pages() {
  std::lock_guard lock(pages_mutex);
  return pages;
}

}  // namespace platform::permissions
