#include "Mac/Pairing/PairingRoutes.h"

#include <future>
#include <string>

#include <QChar>
#include <QString>
#include <nlohmann/json.hpp>

#include "Mac/API/LocalAPI.h"
#include "Mac/Core/AppLog.h"
#include "Mac/Core/Runtime.h"
#include "Mac/Pairing/PairingCard.h"
#include "Mac/Pairing/PairingModel.h"
#include "common/encoding.h"
#include "common/json.h"

namespace tavlo {
namespace {

constexpr double kDefaultCodeSeconds = 120;
constexpr const char* kDefaultDeviceName = "your device";

// Runs `work` on the GUI thread and returns once it has run, so a reply says what is on screen.
void onMainAndWait(std::function<void()> work) {
  std::promise<void> ran;
  auto finished = ran.get_future();
  Runtime::onMain([&] {
    work();
    ran.set_value();
  });
  finished.wait();
}

APIResponse ok() {
  return APIResponse::json({{"ok", true}});
}

}  // namespace

bool PairingRoutes::isPairingCode(const std::string& code) {
  auto characters = QString::fromStdString(code).toUcs4();
  if (characters.size() != 6) return false;
  for (char32_t character : characters) {
    if (!QChar::isNumber(character)) return false;
  }
  return true;
}

void PairingRoutes::registerRoutes(LocalAPI& api, Targets targets) {
  api.route("POST", "/internal/pair-code", [targets](const APIRequest& request) {
    auto body = request.bodyObject();
    std::string code = json_string(body, "code").value_or("");
    if (!isPairingCode(code)) return APIResponse::json({{"error", "bad code"}}, 400);
    std::string who = json_string(body, "name").value_or("");
    if (who.empty()) who = kDefaultDeviceName;
    double seconds = json_number(body, "seconds").value_or(kDefaultCodeSeconds);
    // The daemon's name for the pairing, which the card's decision is about.
    std::string session = json_string(body, "session").value_or("");
    onMainAndWait([&] { targets.card.show(code, who, seconds, session); });
    // Never the code itself.
    log("pairing code shown for " + who);
    return ok();
  });

  api.route("POST", "/internal/pair-done", [targets](const APIRequest& request) {
    auto body = request.bodyObject();
    bool paired = json_bool(body, "paired").value_or(false);
    bool qr = json_bool(body, "qr").value_or(false);
    std::string name = json_string(body, "name").value_or("");
    // A code pairing's end names its session: the end of one leaves another's card alone.
    auto session = json_string(body, "session");
    onMainAndWait([&] {
      if (!paired) {
        targets.card.done(false, session);
        return;
      }
      if (qr) {
        targets.model.didPair(name);
      } else {
        targets.card.done(true, session);
      }
      if (targets.refreshDevices) targets.refreshDevices();
    });
    return ok();
  });
}

}  // namespace tavlo
