#pragma once

// Requests as the local API hands them to the application routes' handlers.

#include <string>

#include "Mac/API/LocalAPI.h"

namespace tavlo::testing {

inline APIRequest postRequest(const std::string& path, const std::string& body) {
  APIRequest request;
  request.method = "POST";
  request.path = path;
  request.body = body;
  return request;
}

}  // namespace tavlo::testing
