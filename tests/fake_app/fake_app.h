#pragma once

// A stand-in for the Mac app's local API on 127.0.0.1, for tests of the daemon's calls into the
// app. It answers the way the app does: one request per connection, the access code checked
// before anything else (403 {"error":"forbidden"}), routes looked up by method and decoded path
// (404 {"error":"not found"}), every reply with `X-Served-By: Tavlo` and `Connection: close`.
// It records every request it receives.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/loopback.h"

namespace tavlo::testing {

using FakeHeaders = std::vector<std::pair<std::string, std::string>>;

struct FakeRequest {
  std::string method;
  std::string target;  // as received
  std::string path;    // the target without its query, percent-decoded
  FakeHeaders headers;
  std::string body;  // empty while bodies are discarded
  uint64_t body_length = 0;
  // Whether the body is the generated one of FakeReply (byte i is `fake_body_byte(i)`).
  bool body_is_pattern = false;

  // The first value of `name` (compared without regard to case).
  std::optional<std::string> header(std::string_view name) const;
};

struct FakeReply {
  int status = 200;
  // Left out of the reply when empty.
  std::string content_type = "application/json";
  // Written after the standard headers, in order.
  FakeHeaders headers;
  std::string body;
  // Waits this long before answering.
  std::chrono::milliseconds delay{0};
  // A generated body of `stream_length` bytes (byte i is `fake_body_byte(i)`) sent in pieces of
  // `stream_piece` bytes, `stream_interval` apart; replaces `body`.
  uint64_t stream_length = 0;
  std::size_t stream_piece = 64 * 1024;
  std::chrono::milliseconds stream_interval{0};
  // Announces the whole length but closes the connection after this many body bytes.
  std::optional<uint64_t> cut_body_at;
};

// The byte at `offset` of a generated body.
inline char fake_body_byte(uint64_t offset) {
  return char('a' + offset % 26);
}

using FakeHandler = std::function<FakeReply(const FakeRequest&)>;

// Serves on its own thread from construction until destruction.
class FakeApp {
 public:
  // Listens on 127.0.0.1:`port` (0: a free port) and accepts requests carrying `access_code`.
  explicit FakeApp(std::string access_code, uint16_t port = loopback::kLocalApiPort);
  ~FakeApp();
  FakeApp(const FakeApp&) = delete;
  FakeApp& operator=(const FakeApp&) = delete;

  uint16_t port() const;

  void route(std::string method, std::string path, FakeHandler handler);
  void route(std::string method, std::string path, FakeReply reply);
  // Reads request bodies without keeping them, recording only their length and whether they are
  // the generated pattern: for uploads too large to hold.
  void discard_bodies(bool on = true);

  // Every request received so far, refused ones included, in the order they arrived.
  std::vector<FakeRequest> requests() const;
  // Waits until `count` requests have arrived; false when `wait` passes first.
  bool wait_for_requests(std::size_t count,
                         std::chrono::milliseconds wait = std::chrono::seconds(10)) const;
  // How many replies were sent to the end (a cut reply or a vanished reader does not count).
  std::size_t replies_finished() const;

  class Server;

 private:
  std::unique_ptr<Server> server_;
};

}  // namespace tavlo::testing
