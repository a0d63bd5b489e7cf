#pragma once

#include <functional>
#include <memory>
#include <string>

#include "Mac/HomeAssistant/HomeAssistantConfig.h"

namespace tavlo {

// One WebSocket connection to a server the user named ("ws" or "wss"; a "wss" server's
// certificate is verified against the system's authorities and the host name): the app's
// WebSocketClient on a serial queue of the app's I/O context, with its events handed to the GUI
// thread, in order, until it is closed from this side. Thread-safe.
class WebSocketTask {
 public:
  struct Events {
    std::function<void(std::string text)> text;
    std::function<void()> binary;
    // The connection could not be made, or it ended: closed by the server, dropped, timed out.
    std::function<void()> failed;
  };

  virtual ~WebSocketTask() = default;
  // Connects and starts receiving at once.
  static std::shared_ptr<WebSocketTask> open(const WebSocketAddress& address, Events events);

  // Sends one text frame after those sent before; dropped when the connection is gone.
  virtual void send(std::string text) = 0;
  // Closes with 1001 (going away) and no reason; no event is delivered after this.
  virtual void close() = 0;
};

}  // namespace tavlo
