#pragma once

#include <cstdint>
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
// It also serves blocks' data streams ("/api/data", "vaz.data.terminal.v1"): it reads the ticket
// message, sends `Data::greeting`, then `Data::opening` piece by piece, then whatever sendData()
// is given, until endData() closes the stream.
// Each connection runs on a thread of its own; the server stops and joins them at its end.
class FakeVaz {
 public:
  using Answer = std::function<std::optional<nlohmann::json>(const std::string& method,
                                                             const nlohmann::json& payload)>;

  // What a data stream sends of its own accord.
  struct Data {
    std::string greeting;              // greeting(kNonce) unless set
    std::vector<std::string> opening;  // sent right after the greeting, in order
  };
  static constexpr uint64_t kNonce = 7;
  // A greeting: 0x81, `status`, zeros, `nonce` little-endian in bytes 24 to 31.
  static std::string greeting(uint64_t nonce, unsigned char status = 0);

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

  void setData(Data data);
  // The ticket messages data streams began with, in order.
  std::vector<std::string> tickets() const;
  // Sends `bytes` as one binary message on every data stream open now (queued until it opens).
  void sendData(std::string bytes);
  // Closes every data stream with a close frame, once what was queued has gone out; streams that
  // open later close too, until the next setData().
  void endData();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace tavlo::testing
