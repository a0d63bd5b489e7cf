#pragma once

// Reading the file API's inputs, writing its error replies and picking free names; shared by the
// FileRoutes sources.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "Mac/API/LocalAPI.h"
#include "common/json.h"
#include "common/result.h"
#include "platform/keychain/keychain.h"

namespace tavlo::files {

inline APIResponse errorReply(std::string_view message, int status) {
  return APIResponse::json({{"error", std::string(message)}}, status);
}

inline std::optional<std::string> queryValue(const APIRequest& request, const std::string& key) {
  auto found = request.query.find(key);
  if (found == request.query.end()) return std::nullopt;
  return found->second;
}

// An array of texts; an array holding anything else counts as absent as a whole.
inline std::optional<std::vector<std::string>> stringsField(const nlohmann::json& body,
                                                            const char* key) {
  const nlohmann::json* found = json_array(body, key);
  if (!found) return std::nullopt;
  std::vector<std::string> values;
  for (const auto& element : *found) {
    if (!element.is_string()) return std::nullopt;
    values.push_back(element.get<std::string>());
  }
  return values;
}

// The 403 for a path that reaches the secret store: one inside it, or, with `orHolding`, also a
// folder that holds it (moving, copying or trashing that folder would take the secrets along).
// The store's items are no files on a Mac, so no file route may reach them; nothing otherwise.
inline std::optional<APIResponse> secretStoreRefusal(const std::string& path,
                                                     bool orHolding = false) {
  bool refused = orHolding ? platform::keychain::touches_store(path)
                           : platform::keychain::is_inside_store(path);
  if (!refused) return std::nullopt;
  return errorReply(platform::keychain::kOutOfReach, 403);
}

// Runs `step` on the first free name for `name` in `folder` (`FileRoutes::unique`), and again on
// the next free one while another program takes the chosen name first (EEXIST), up to 100 tries.
// The name last tried is left in `destination`.
Result<void> withFreeName(const std::string& folder, const std::string& name,
                          std::string& destination,
                          const std::function<Result<void>(const std::string&)>& step);

}  // namespace tavlo::files
