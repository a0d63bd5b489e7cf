#include "Mac/System/SystemRoutes.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "Mac/Core/AppLog.h"
#include "Mac/Core/Runtime.h"
#include "common/json.h"
#include "platform/power/session.h"

namespace tavlo {
namespace {

// The phone's reply goes out before the action: the screen locks this long after it, and the
// machine sleeps, restarts or shuts down this long after it.
constexpr std::chrono::milliseconds kLockDelay{200};
constexpr std::chrono::milliseconds kPowerDelay{1000};

// The login window's events by the phone's action names.
const std::map<std::string, uint32_t>& events() {
  static const std::map<std::string, uint32_t> table = {
      {"restart", SystemRoutes::fourCC("rest")},
      {"shutdown", SystemRoutes::fourCC("shut")},
      {"logout", SystemRoutes::fourCC("rlgo")},
      {"restartDialog", SystemRoutes::fourCC("rrst")},
      {"shutdownDialog", SystemRoutes::fourCC("rsdn")},
  };
  return table;
}

void onRuntime(std::chrono::milliseconds delay, bool onMain, std::function<void()> work) {
  Runtime::later(delay, std::move(work), onMain);
}

std::mutex schedulerMutex;
SystemRoutes::Scheduler& scheduler() {
  static SystemRoutes::Scheduler current = onRuntime;
  return current;
}

void schedule(std::chrono::milliseconds delay, bool onMain, std::function<void()> work) {
  SystemRoutes::Scheduler run;
  {
    std::lock_guard lock(schedulerMutex);
    run = scheduler();
  }
  run(delay, onMain, std::move(work));
}

APIResponse unknownAction() {
  return APIResponse::json({{"error", "unknown action"}}, 400);
}

}  // namespace

void SystemRoutes::registerRoutes(LocalAPI& api) {
  api.route("POST", "/api/mac", lock);
  api.route("POST", "/api/power/mac", power);
}

APIResponse SystemRoutes::lock(const APIRequest& request) {
  if (json_string(request.bodyObject(), "action") != "lock") return unknownAction();
  log("lock screen");
  schedule(kLockDelay, true, [] {
    if (!platform::power::lock_screen()) log("lock: no screen locker answered");
  });
  return APIResponse::json({{"ok", true}});
}

APIResponse SystemRoutes::power(const APIRequest& request) {
  std::string action = json_string(request.bodyObject(), "action").value_or("");
  if (action != "sleep" && !events().count(action)) return unknownAction();
  log("power " + action);
  schedule(kPowerDelay, false, [action] {
    if (action == "sleep") {
      platform::power::sleep_system();
      return;
    }
    int32_t result = sendToLoginWindow(events().at(action));
    if (result != 0) log("power " + action + " failed: " + std::to_string(result));
  });
  return APIResponse::json({{"ok", true}, {"action", action}});
}

int32_t SystemRoutes::sendToLoginWindow(uint32_t code) {
  return platform::power::send_to_login_window(code);
}

uint32_t SystemRoutes::fourCC(std::string_view text) {
  uint32_t value = 0;
  for (unsigned char byte : text) value = value << 8 | byte;
  return value;
}

void SystemRoutes::setScheduler(Scheduler replacement) {
  std::lock_guard lock(schedulerMutex);
  scheduler() = replacement ? std::move(replacement) : Scheduler(onRuntime);
}

}  // namespace tavlo
