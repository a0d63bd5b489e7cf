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
#include "platform/power/shutdown.h"

namespace tavlo {
namespace {

// The phone's reply goes out before a power action, since the machine sleeps, restarts or shuts
// down this long after it.
constexpr std::chrono::milliseconds kPowerDelay{1000};

constexpr std::string_view kNoScreenLocker = "no screen locker answered on this Mac";
constexpr std::string_view kNoSleep = "nothing on this Mac can put it to sleep";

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

// A power action this Mac cannot carry out: 501 when nothing here offers it at all, else 500, with
// the reason for the phone to show.
APIResponse cannot(const std::string& action, const Error& why) {
  log("power " + action + " refused: " + why.message);
  int status = why.code == platform::power::kNothingOffersIt ? 501 : 500;
  return APIResponse::json({{"error", why.message}}, status);
}

}  // namespace

void SystemRoutes::registerRoutes(LocalAPI& api) {
  api.route("POST", "/api/mac", lock);
  api.route("POST", "/api/power/mac", power);
}

APIResponse SystemRoutes::lock(const APIRequest& request) {
  if (json_string(request.bodyObject(), "action") != "lock") return unknownAction();
  log("lock screen");
  // A locked screen leaves the connection up, so the lock comes first and the reply says whether
  // it happened.
  if (!platform::power::lock_screen()) {
    log("lock: no screen locker answered");
    return APIResponse::json({{"error", kNoScreenLocker}}, 500);
  }
  return APIResponse::json({{"ok", true}});
}

APIResponse SystemRoutes::power(const APIRequest& request) {
  using platform::power::Shutdown;
  std::string action = json_string(request.bodyObject(), "action").value_or("");
  if (action != "sleep" && !events().count(action)) return unknownAction();
  APIResponse done = APIResponse::json({{"ok", true}, {"action", action}});

  // The phone hears yes only for what this Mac can do: a restart or shut-down that the power
  // service would carry out now, a dialog that the desktop has shown. A dialog changes nothing by
  // itself, so it is shown before the answer.
  bool restart = action == "restart" || action == "restartDialog";
  Shutdown kind = restart ? Shutdown::restart : Shutdown::powerOff;
  if (action == "restartDialog" || action == "shutdownDialog") {
    if (auto shown = platform::power::show_shutdown_dialog(kind); !shown)
      return cannot(action, shown.error());
    log("power " + action);
    return done;
  }
  if (action == "sleep" && !platform::power::can_sleep())
    return cannot(action, Error{std::string(kNoSleep), platform::power::kNothingOffersIt});
  if (action == "restart" || action == "shutdown") {
    if (auto may = platform::power::may_shut_down(kind); !may) return cannot(action, may.error());
  }

  log("power " + action);
  schedule(kPowerDelay, false, [action, kind] {
    if (action == "sleep") {
      if (int32_t result = platform::power::sleep_system(); result != 0)
        log("power sleep failed: " + std::to_string(result));
    } else if (action == "logout") {
      int32_t result = sendToLoginWindow(events().at(action));
      if (result != 0) log("power " + action + " failed: " + std::to_string(result));
    } else if (auto shut = platform::power::shut_down(kind); !shut) {
      log("power " + action + " failed: " + shut.error().message);
    }
  });
  return done;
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
