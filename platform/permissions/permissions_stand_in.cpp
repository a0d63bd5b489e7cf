#include <xcb/xtest.h>

#include <cstdlib>
#include <mutex>
#include <string_view>

#include "platform/permissions/permissions.h"
#include "platform/x11/x11.h"

namespace platform::permissions {
namespace {

std::string_view fixture(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

std::mutex pages_mutex;
std::vector<std::string> pages;

class StandInPermissions : public Permissions {
 public:
  bool screen_recording() override {
    if (fixture("TAVLO_SCREEN_RECORDING") == "denied") return false;
    int screen = 0;
    return x11::open_display("", &screen) != nullptr;
  }
  bool request_screen_recording() override { return screen_recording(); }

  bool accessibility() override {
    int screen = 0;
    auto connection = x11::open_display("", &screen);
    return connection && x11::has_extension(connection.get(), &xcb_test_id);
  }
  void prompt_accessibility() override {}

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
