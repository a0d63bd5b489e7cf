#pragma once

// Reading the file API's inputs and writing its error replies; shared by the FileRoutes sources.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "Mac/API/LocalAPI.h"

namespace tavlo::files {

inline APIResponse errorReply(std::string_view message, int status) {
  return APIResponse::json({{"error", std::string(message)}}, status);
}

inline std::optional<std::string> queryValue(const APIRequest& request, const std::string& key) {
  auto found = request.query.find(key);
  if (found == request.query.end()) return std::nullopt;
  return found->second;
}

// A text field of a request body; a value of another JSON type counts as absent.
inline std::optional<std::string> stringField(const nlohmann::json& body, const char* key) {
  auto found = body.find(key);
  if (found == body.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

// An array of texts; an array holding anything else counts as absent as a whole.
inline std::optional<std::vector<std::string>> stringsField(const nlohmann::json& body,
                                                            const char* key) {
  auto found = body.find(key);
  if (found == body.end() || !found->is_array()) return std::nullopt;
  std::vector<std::string> values;
  for (const auto& element : *found) {
    if (!element.is_string()) return std::nullopt;
    values.push_back(element.get<std::string>());
  }
  return values;
}

}  // namespace tavlo::files
