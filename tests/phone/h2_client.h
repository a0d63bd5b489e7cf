#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "tests/phone/https_client.h"

namespace tavlo::phone {

// A phone's HTTP/2 connection to the daemon over TLS with pin checking (nghttp2's client
// session). Requests given together run as concurrent streams on the one connection.
// Not thread-safe: one test thread drives it.
class Http2Client {
 public:
  struct Options {
    // When set, the handshake fails unless the server's certificate has this pin.
    std::optional<std::string> pin;
    // Protocols offered in ALPN, in order.
    std::vector<std::string> alpn{"h2"};
    // The flow-control window the client opens for each response body and for the connection.
    int32_t window = 16 * 1024 * 1024;
    // When false the client never widens its windows, so the server can send at most `window`
    // body bytes: a client that stopped reading.
    bool acknowledge = true;
    // The largest frame the client takes (SETTINGS_MAX_FRAME_SIZE).
    uint32_t max_frame_size = 16 * 1024;
  };

  struct Request {
    std::string method = "GET";
    std::string target = "/";
    HeaderList headers;
    std::string body;
    // A generated body of this many bytes instead of `body`, filled piece by piece by
    // `fill(offset, out, size)`, so that a large upload is never held in memory.
    std::optional<uint64_t> generated_length;
    std::function<void(uint64_t offset, char* out, std::size_t size)> fill;
    // When set, body pieces of the reply go here instead of into its body.
    std::function<void(std::string_view piece)> sink;
    // When set, the client resets the stream (CANCEL) once this many body bytes have arrived, as
    // a phone does when its user leaves a download.
    std::optional<uint64_t> cancel_after;
  };

  static Result<std::unique_ptr<Http2Client>> connect(uint16_t port, Options options);
  static Result<std::unique_ptr<Http2Client>> connect(uint16_t port) {
    return connect(port, Options{});
  }
  ~Http2Client();

  // Sends the requests at once as concurrent streams and waits until every one has ended, the
  // connection has, or `limit` has passed. One result per request, in order: the reply, or why
  // there is none (reset by the server, the connection ended, the limit passed).
  std::vector<Result<HttpReply>> exchange(
      std::vector<Request> requests, std::chrono::milliseconds limit = std::chrono::seconds(60));
  Result<HttpReply> request(std::string_view method, std::string_view target,
                            const HeaderList& headers = {}, std::string_view body = {});

  // Reads what the server sends until it ends the connection; false when it still holds it open
  // after `limit`.
  bool wait_until_closed(std::chrono::milliseconds limit);

  // The protocol the server chose in ALPN ("" for none).
  std::string alpn() const;
  std::string server_pin() const;

 private:
  struct Impl;
  explicit Http2Client(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tavlo::phone
