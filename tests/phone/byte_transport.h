#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

namespace tavlo::phone {

class WsClient;

// How the test phone's frame clients reach one of the app's loopback servers: a TCP connection
// straight to it, or the phone's WebSocket to the daemon, whose bridge carries the same bytes in
// binary messages cut anywhere. Either way the client sees one byte stream.
class ByteTransport {
 public:
  enum class Read { kBytes, kTimedOut, kEnded };
  using TimePoint = std::chrono::steady_clock::time_point;

  // Takes over a connected socket and closes it in the end.
  static std::unique_ptr<ByteTransport> tcp(int fd);
  // Sends binary messages; reads only binary ones, as the frame protocols have no text messages.
  static std::unique_ptr<ByteTransport> webSocket(std::unique_ptr<WsClient> socket);

  virtual ~ByteTransport() = default;
  // False when the connection is gone.
  virtual bool send(std::string_view bytes) = 0;
  // Waits until `deadline` for bytes and puts what came into `into`.
  virtual Read read(TimePoint deadline, std::string& into) = 0;
  // Waits until the server has taken everything sent so far off the connection; false when it
  // cannot be known (a WebSocket) or does not happen in time.
  virtual bool waitTaken() { return false; }
};

}  // namespace tavlo::phone
