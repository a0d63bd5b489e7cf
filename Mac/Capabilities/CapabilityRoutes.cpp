/*
 * Gathers the app's capabilities into one JSON document from two places: the callbacks in Sources
 * and the terminal choice in BackendChoice. The route builds it inside a blocking call to the GUI
 * thread and keeps nothing between requests.
 */
#include "Mac/Capabilities/CapabilityRoutes.h"

#include <string>

#include <nlohmann/json.hpp>

#include "Mac/Core/Runtime.h"
#include "Mac/Terminal/BackendChoice.h"

namespace tavlo {
namespace {

template <class T>
T read(const std::function<T()>& source) {
  // Calling an empty std::function throws, so a source that was not supplied gives the type's zero
  // value instead.
  return source ? source() : T{};
}

}  // namespace

nlohmann::ordered_json CapabilityRoutes::current(const Sources& sources) {
  nlohmann::ordered_json document;
  document["monitors"] = read(sources.monitors);
  document["gameMode"] = read(sources.gameMode);
  document["homeAssistant"] = read(sources.homeAssistant);

  // A backend is available when choosing it opens terminals with it on this Mac; the shell always
  // is, and comes last.
  auto available = nlohmann::ordered_json::array();
  for (auto backend : BackendChoice::available()) {
    available.push_back(std::string(BackendChoice::rawValue(backend)));
  }
  document["terminal"] = {
      {"backend",
       std::string(BackendChoice::rawValue(BackendChoice::effectiveFor(BackendChoice::chosen())))},
      {"available", available}};

  document["permissions"] = {{"screenRecording", read(sources.screenRecording)},
                             {"accessibility", read(sources.accessibility)}};
  return document;
}

void CapabilityRoutes::registerRoutes(LocalAPI& api, Sources sources) {
  // The sources are captured by copy, since the handler outlives this call.
  api.route("GET", "/internal/capabilities", [sources](const APIRequest&) {
    APIResponse response;
    // The references captured here stay valid because the call returns only after the block has
    // run.
    Runtime::onMainAndWait([&] { response = APIResponse::json(current(sources)); });
    return response;
  });
}

}  // namespace tavlo
