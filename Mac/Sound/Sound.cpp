/*
 * Answers /api/sound by turning the device lists of a SoundDevices into JSON and by changing its
 * defaults. A GET goes through json(), which calls list() for each direction; a POST goes through
 * set(), which hands each uid to switchTo() and then builds its answer with the same json(). The
 * registered handlers keep a reference to the SoundDevices, so it must live as long as the API can
 * call them.
 */
#include "Mac/Sound/Sound.h"

#include <algorithm>
#include <string>
#include <string_view>

#include <QString>
#include <nlohmann/json.hpp>

#include "Mac/Core/AppLog.h"
#include "common/json.h"
#include "platform/sound/sound.h"
#include "platform/workspace/applications.h"

namespace tavlo {
namespace {

using platform::sound::Device;
using platform::sound::Direction;

// The application that pins the Mac's input device, so the phone says a switch will not hold.
constexpr std::string_view kInputPinner = "com.velmora.sonrel";

// Compares whole desktop entry ids, so another application whose id merely starts the same does
// not count.
bool inputPinned() {
  auto running = platform::workspace::running_applications(platform::workspace::desktop_entries());
  return std::any_of(running.begin(), running.end(),
                     [](const auto& app) { return app.entry.id == kInputPinner; });
}

// Goes through QString because the names are UTF-8: a byte-wise tolower would leave letters such
// as "É" as they are.
std::string lowered(const std::string& text) {
  return QString::fromStdString(text).toLower().toStdString();
}

APIResponse notConnected(const char* message) {
  return APIResponse::json({{"error", message}}, 404);
}

// Makes `uid` the default of `direction` when it names a device of that direction.
bool switchTo(platform::sound::SoundDevices& devices, Direction direction, const std::string& uid) {
  auto listed = devices.devices(direction);
  auto device = std::find_if(listed.begin(), listed.end(),
                             [&](const Device& candidate) { return candidate.uid == uid; });
  // Leaving here keeps an unknown uid from reaching the sound server and from being logged as a
  // switch.
  if (device == listed.end()) return false;
  // The result is not looked at: the state read afterwards shows what the system did.
  (void)devices.set_default(direction, uid);
  log(std::string(direction == Direction::output ? "output → " : "input → ") + device->name);
  return true;
}

}  // namespace

nlohmann::ordered_json Sound::list(platform::sound::SoundDevices& devices, bool input) {
  auto listed = devices.devices(input ? Direction::input : Direction::output);
  std::vector<std::pair<std::string, const Device*>> keyed;
  // The keys point into `listed`, which must stay alive and unchanged until the records are built.
  for (const auto& device : listed) keyed.emplace_back(lowered(device.name), &device);
  // Compares the lowered names alone; comparing whole pairs would order equal names by address.
  // Lowering puts "headset" before "Null Output", where plain byte order would put it after.
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  // An explicit array, so that a machine without devices answers [] and not null.
  auto records = nlohmann::ordered_json::array();
  for (const auto& [key, device] : keyed) {
    records.push_back({{"uid", device->uid},
                       {"name", device->name},
                       {"transport", device->transport},
                       {"current", device->current}});
  }
  return records;
}

nlohmann::ordered_json Sound::json(platform::sound::SoundDevices& devices) {
  return {{"outputs", list(devices, false)},
          {"inputs", list(devices, true)},
          {"inputPinned", inputPinned()}};
}

APIResponse Sound::set(const APIRequest& request, platform::sound::SoundDevices& devices) {
  auto body = request.bodyObject();
  // A missing key or a value that is not text skips its switch, so {} just reads the state.
  if (auto output = json_string(body, "output")) {
    if (!switchTo(devices, Direction::output, *output)) {
      return notConnected("that output isn't connected");
    }
  }
  if (auto input = json_string(body, "input")) {
    if (!switchTo(devices, Direction::input, *input)) {
      return notConnected("that input isn't connected");
    }
  }
  return APIResponse::json(json(devices));
}

void Sound::registerRoutes(LocalAPI& api, platform::sound::SoundDevices& devices) {
  api.route("GET", "/api/sound",
            [&devices](const APIRequest&) { return APIResponse::json(json(devices)); });
  api.route("POST", "/api/sound",
            [&devices](const APIRequest& request) { return set(request, devices); });
}

}  // namespace tavlo
