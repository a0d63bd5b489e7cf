#pragma once

// A phone's WebSocket to the daemon: over TLS (pin checked when given) or plain, with the
// phone's headers on the upgrade request. A thread of its own reads every message as it arrives,
// so a test can wait for the next one with a time limit, or check that none came.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "tests/phone/https_client.h"

namespace tavlo::phone {

class WsClient {
 public:
  struct Options {
    bool tls = true;
    std::optional<std::string> pin;  // when set, the handshake fails on another certificate
    HeaderList headers;              // added to the upgrade request
  };
  struct Message {
    bool binary = false;
    std::string data;
  };
  // How the connection ended, once it has.
  struct Ending {
    bool close_received = false;         // the daemon sent a close message
    std::optional<uint16_t> close_code;  // its status code, when it carried one
    std::string error;                   // the read's failure otherwise
  };

  // Connects and upgrades `target`. A refused upgrade fails with the HTTP status in its code.
  static Result<std::unique_ptr<WsClient>> connect(uint16_t port, std::string_view target,
                                                   Options options);
  ~WsClient();
  WsClient(const WsClient&) = delete;
  WsClient& operator=(const WsClient&) = delete;

  Result<void> send_binary(std::string_view data);
  Result<void> send_text(std::string_view data);
  Result<void> send_ping();
  // Writes `bytes` to the connection as they are: frames the WebSocket layer would never send
  // (a client's frames must be masked: see `client_frame`).
  Result<void> send_raw(std::string_view bytes);
  // One masked client frame: `opcode` (0 continuation, 1 text, 2 binary, ...), the FIN bit and
  // the payload.
  static std::string client_frame(uint8_t opcode, bool fin, std::string_view payload);
  // Sends a close message and waits (at most 10 s) for the daemon's.
  void close();

  // The next message, waiting at most `wait`; nothing when none came in time or the connection
  // has ended and every message was taken.
  std::optional<Message> next(std::chrono::milliseconds wait);
  // Waits until the connection has ended and every message was taken; nothing when it still
  // runs after `wait`. Messages still queued are dropped.
  std::optional<Ending> wait_ended(std::chrono::milliseconds wait);
  // Whether the connection has ended and every message was taken; drops nothing.
  bool ended() const;
  // The largest message the client accepts (default 64 MiB).
  void set_read_limit(std::size_t bytes);

 private:
  struct Impl;
  explicit WsClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tavlo::phone
