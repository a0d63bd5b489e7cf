#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace tavlo::testing {

// A stand-in for Vaz's server on a unix socket: it upgrades "/api/control" with the subprotocol
// "vaz.control.v1", sends its welcome, and answers each request with what `answer` gives: a
// response body ({"payload": ...} or {"error": ...}) or nothing, for a request left unanswered.
// Each connection runs on a thread of its own; the server stops and joins them at its end.
class FakeVaz {
 public:
  using Answer = std::function<std::optional<nlohmann::json>(const std::string& method,
                                                             const nlohmann::json& payload)>;

  FakeVaz(std::string socketPath, Answer answer, std::string protocol = "vaz.control.v1");
  ~FakeVaz();
  FakeVaz(const FakeVaz&) = delete;
  FakeVaz& operator=(const FakeVaz&) = delete;

  // Every request received so far, as {"id", "method", "payload"}, in order.
  std::vector<nlohmann::json> requests() const;
  // The methods of those requests.
  std::vector<std::string> methods() const;
  // Ends every open connection abruptly (no close frame).
  void dropConnections();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace tavlo::testing
