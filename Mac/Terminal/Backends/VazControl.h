#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <nlohmann/json.hpp>

#include "Mac/Core/WebSocketClient.h"

namespace tavlo {

struct VazControlOptions {
  std::string socketPath;  // Vaz::socket() when empty
  // A request still unanswered after this long fails with "Vaz didn't answer".
  std::chrono::milliseconds requestLimit = std::chrono::seconds(15);
};

// One request-and-response connection to Vaz's control API: the WebSocket "/api/control" with
// the subprotocol "vaz.control.v1" on Vaz's socket. It greets Vaz, checks the welcome, numbers
// requests ("1", "2", ... as text), matches each response to its caller, gives up on a request
// after kRequestLimit, and fails every waiting request when the connection ends. Messages keep
// Vaz's snake_case keys:
//   app -> Vaz  {"type": "hello", "api_revision": 19, "client": {...}}
//   Vaz -> app  {"type": "welcome", "protocol": "vaz.control.v1"}
//   app -> Vaz  {"type": "request", "id": "N", "method", "payload": {...}}
//   Vaz -> app  {"type": "response", "id": "N", "payload": {...}} or {..., "error": {"message",
//               "code"}}
// Lives on its executor (the terminal queue); `call` may be made from any thread. Not reused:
// owners make one per listing and per terminal, and drop it after onClose.
class VazControl : public std::enable_shared_from_this<VazControl> {
 public:
  using Payload = nlohmann::json;
  // Exactly one of the two is present.
  using Reply =
      std::function<void(std::optional<Payload> payload, std::optional<std::string> error)>;

  using Options = VazControlOptions;

  static constexpr const char* kProtocol = "vaz.control.v1";
  static constexpr const char* kNotConnected = "not connected";
  static constexpr const char* kNoAnswer = "Vaz didn't answer";
  static constexpr const char* kClosed = "Vaz closed the connection";

  // `onClose` runs whenever the connection ends, also after close().
  static std::shared_ptr<VazControl> make(boost::asio::any_io_executor executor,
                                          std::function<void()> onClose, Options options = {});

  // Connects; `connected(true)` once Vaz's welcome names the protocol, `connected(false)` when it
  // names another (the connection then closes) or the connection ends first. Once per object.
  void connect(std::function<void(bool)> connected);
  // Sends a request; `reply` runs on the executor exactly once while the object lives.
  void call(std::string method, Payload payload, Reply reply);
  // Closes the connection: waiting requests fail with kClosed and onClose runs before it returns.
  void close();
  void setOnClose(std::function<void()> onClose) { onClose_ = std::move(onClose); }

  boost::asio::any_io_executor executor() const { return executor_; }

  // Compact JSON of an object; "{}" when it cannot be written.
  static std::string encode(const Payload& object);

  // A WebSocket to Vaz's socket at `socketPath`, upgraded at `target` with `subprotocol`.
  static std::shared_ptr<WebSocketClient> webSocket(boost::asio::any_io_executor executor,
                                                    std::string socketPath, std::string target,
                                                    std::string subprotocol);

  VazControl(boost::asio::any_io_executor executor, std::function<void()> onClose, Options options);

 private:
  void received(const WebSocketClient::Message& message);
  void ended();

  boost::asio::any_io_executor executor_;
  Options options_;
  std::shared_ptr<WebSocketClient> ws_;
  long nextID_ = 0;
  struct Pending {
    Reply reply;
    std::unique_ptr<boost::asio::steady_timer> limit;
  };
  std::map<std::string, Pending> pending_;
  std::function<void(bool)> connected_;
  std::function<void()> onClose_;
};

}  // namespace tavlo
