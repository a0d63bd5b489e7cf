#pragma once

// A request body for in-process tests of routes: handed over whole, as the transports do in
// pieces.

#include <string>
#include <utility>

#include "daemon/src/http/http.h"

namespace tavlod::http::testing {

class WholeBody : public BodyStream {
 public:
  explicit WholeBody(std::string body) : body_(std::move(body)) {}
  asio::awaitable<tavlo::Result<std::string>> read() override {
    co_return std::exchange(body_, std::string());
  }

 private:
  std::string body_;
};

}  // namespace tavlod::http::testing
