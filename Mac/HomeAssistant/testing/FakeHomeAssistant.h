#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace tavlo::testing {

// A Home Assistant server speaking the part of its WebSocket API the app relies on, on
// 127.0.0.1: it greets each connection with "auth_required", answers "auth" with "auth_ok" for
// `token` (else "auth_invalid", then closes), "ping" with "pong", "get_states" with the states
// set, "call_service" with a result, and records every message it receives. Runs on a thread of
// its own; every member is thread-safe.
class FakeHomeAssistant {
 public:
  struct Received {
    int connection;  // 1 for the first connection, and so on
    nlohmann::json message;
  };

  explicit FakeHomeAssistant(std::string token);
  ~FakeHomeAssistant();

  uint16_t port() const;
  // "http://127.0.0.1:<port>".
  std::string url() const;

  void setStates(nlohmann::json states);
  // Whether "call_service" results say success.
  void setServiceSucceeds(bool succeeds);
  // Stops answering anything (pongs included) while `silent`.
  void setSilent(bool silent);

  // Sends `message` on every open connection.
  void sendToAll(const nlohmann::json& message);
  // Cuts every open connection without a close frame.
  void dropAll();

  std::vector<Received> received() const;
  // The messages of `type` received so far.
  std::vector<Received> receivedOfType(const std::string& type) const;
  int connections() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace tavlo::testing
