#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/loopback.h"
#include "common/result.h"

namespace tavlo {

// One call to the daemon's loopback router.
struct LocalRequest {
  std::string method;
  std::string path;
  // Sent with its Content-Length; a request without one has no body at all.
  std::optional<std::string> body;
  // Left out when empty.
  std::string contentType;
  // From connecting until the reply's body has arrived.
  std::chrono::milliseconds timeout{60'000};
};

struct LocalReply {
  int status = 0;
  std::string body;
};

// The app's HTTP/1.1 client for the daemon's loopback router on 127.0.0.1:8779. Every request goes
// on a connection of its own and carries the access code in "X-Access-Code".
// Threads: requests run on the runtime's I/O context, where `done` is called too; callers move the
// result to their own thread.
class DaemonClient {
 public:
  struct Options {
    uint16_t port = loopback::kDaemonPort;
    // Asked on the runtime's I/O context before each request. Default: `AccessCode::value()`.
    std::function<std::string()> accessCode;
  };
  using Done = std::function<void(Result<LocalReply>)>;

  // The app's client, made on first use and kept for the life of the process.
  static DaemonClient& shared();

  explicit DaemonClient(Options options);
  // Requests still running end without calling `done`.
  ~DaemonClient();
  DaemonClient(const DaemonClient&) = delete;
  DaemonClient& operator=(const DaemonClient&) = delete;

  // Sends `request`; `done` gets the reply whatever its status, or the failure: no connection,
  // the time limit, a reply that is not HTTP.
  void send(LocalRequest request, Done done);

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// The app's presence with the daemon: "hello" while the daemon does not name this process as the
// app it watches or holds another pause than the app's, "goodbye" when the app quits, so the
// daemon does not reopen it.
class AppWatch {
 public:
  static constexpr std::chrono::seconds kLimit{1};

  // POSTs {"pid": this process's id} to /local/app/<event> without a content type, with a 1 s
  // limit; the reply is not read. With `wait`, blocks the calling thread until the request ends
  // or 1 s has passed.
  static void post(const std::string& event, bool wait);
  static void post(DaemonClient& client, const std::string& event, bool wait);
  // The hello, which also tells the daemon whether remote access is paused: {"pid", "paused"},
  // sent as `post` sends, without waiting.
  static void hello(DaemonClient& client, bool paused);
};

}  // namespace tavlo
