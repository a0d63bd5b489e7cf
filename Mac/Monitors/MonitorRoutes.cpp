#include "Mac/Monitors/MonitorRoutes.h"

#include <chrono>
#include <cmath>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "Mac/API/LocalAPI.h"
#include "Mac/Core/AppLog.h"
#include "Mac/Core/Runtime.h"
#include "Mac/Displays/Displays.h"
#include "Mac/Monitors/Monitors.h"
#include "common/json.h"
#include "platform/sound/sound.h"

namespace tavlo {

namespace {

using Json = nlohmann::json;

// A number as the platform's JSON reader gives one: true and false are 1 and 0.
std::optional<double> numberOf(const Json& body, std::string_view key) {
  if (auto flag = json_bool(body, key)) return *flag ? 1.0 : 0.0;
  return json_number(body, key);
}

// An input code: the number's whole part; nothing beyond the range of an int.
std::optional<int> codeOf(const Json& body, std::string_view key) {
  auto number = numberOf(body, key);
  if (!number || !(std::fabs(*number) < 2147483648.0)) return std::nullopt;
  return static_cast<int>(*number);
}

// The longest a request to sleep the displays waits for them to go before it answers.
constexpr std::chrono::seconds kDisplaySleepLimit{5};

APIResponse failure(const char* message) {
  return APIResponse::json({{"error", message}}, 400);
}

// Runs `action` on the GUI thread, where the controller lives, and answers its response, or the
// state document as it stands after the action.
APIResponse onMain(Monitors& monitors, const std::function<std::optional<APIResponse>()>& action) {
  APIResponse response;
  Runtime::onMainAndWait([&] {
    auto refused = action();
    response = refused ? *refused : APIResponse::json(monitors.state());
  });
  return response;
}

std::optional<APIResponse> setLevel(Monitors& monitors, const Json& body) {
  auto target = json_string(body, "target");
  auto kind = json_string(body, "kind");
  auto value = numberOf(body, "value");
  if (target == "mac" && kind == "volume") {
    // Without a value this would silence the Mac; it is refused as for a monitor.
    if (!value) return failure("unknown target or kind");
    monitors.sound().set_main_volume(*value);
    return std::nullopt;
  }
  if (target == "mac" && kind == "mute") {
    bool on = json_bool(body, "value").value_or(value.value_or(0) != 0);
    monitors.sound().set_main_muted(on);
    return std::nullopt;
  }
  std::vector<std::shared_ptr<Monitors::Monitor>> targets;
  if (target == "all") {
    targets = monitors.monitors;
  } else if (auto monitor = monitors.monitor(target)) {
    targets.push_back(monitor);
  }
  if (!value || targets.empty() || (kind != "brightness" && kind != "volume"))
    return failure("unknown target or kind");
  for (const auto& monitor : targets) {
    // Brightness goes to every target; volume only to monitors that have it.
    if (*kind == "brightness" || monitor->hasVolume) monitors.setLevel(monitor, *kind, *value);
  }
  return std::nullopt;
}

}  // namespace

void MonitorRoutes::registerRoutes(LocalAPI& api, Monitors& monitors) {
  Monitors* controller = &monitors;
  api.route("GET", "/api/state", [controller](const APIRequest&) {
    return onMain(*controller, [] { return std::nullopt; });
  });

  api.route("POST", "/api/switch", [controller](const APIRequest& request) {
    Json body = request.bodyObject();
    return onMain(*controller, [&]() -> std::optional<APIResponse> {
      auto monitor = controller->monitor(json_string(body, "monitor"));
      auto code = codeOf(body, "input");
      bool known = monitor && code &&
                   std::any_of(monitor->inputs.begin(), monitor->inputs.end(),
                               [&](const Monitors::Input& input) { return input.code == *code; });
      if (!known) return failure("unknown monitor or input");
      controller->switchInput(monitor, *code, "web");
      return std::nullopt;
    });
  });

  api.route("POST", "/api/level", [controller](const APIRequest& request) {
    Json body = request.bodyObject();
    return onMain(*controller, [&] { return setLevel(*controller, body); });
  });

  api.route("POST", "/api/power", [controller](const APIRequest& request) {
    Json body = request.bodyObject();
    return onMain(*controller, [&]() -> std::optional<APIResponse> {
      auto monitor = controller->monitor(json_string(body, "monitor"));
      if (!monitor) return APIResponse::json({{"error", "unknown monitor"}}, 404);
      if (monitor->powerControl == MonitorConfig::PowerControl::none)
        return failure("this monitor has no power control");
      controller->setPower(monitor, json_bool(body, "on").value_or(true));
      return std::nullopt;
    });
  });

  api.route("POST", "/api/displays", [controller](const APIRequest& request) {
    bool on = json_bool(request.bodyObject(), "on").value_or(true);
    if (on) {
      return onMain(*controller, [&]() -> std::optional<APIResponse> {
        log("web: displays wake");
        controller->displays().wake();
        return std::nullopt;
      });
    }
    // The displays go to sleep a moment after the request; the answer waits for that, so that it
    // tells the state they are in rather than the one they were in.
    auto slept = std::make_shared<std::promise<void>>();
    auto sleeping = slept->get_future();
    Runtime::onMainAndWait([&] {
      log("web: displays sleep");
      controller->displays().sleep([slept] { slept->set_value(); });
    });
    (void)sleeping.wait_for(kDisplaySleepLimit);
    return onMain(*controller, [] { return std::nullopt; });
  });

  api.route("POST", "/api/label", [controller](const APIRequest& request) {
    Json body = request.bodyObject();
    return onMain(*controller, [&]() -> std::optional<APIResponse> {
      auto monitor = controller->monitor(json_string(body, "monitor"));
      auto code = codeOf(body, "input");
      std::string label = json_string(body, "label").value_or("");
      if (!monitor || !code || !controller->setLabel(*monitor, *code, label))
        return failure("unknown monitor or input");
      return std::nullopt;
    });
  });
}

}  // namespace tavlo
