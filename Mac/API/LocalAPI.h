#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/loopback.h"

namespace tavlo {

// Extra response header lines, written in this order.
using HeaderList = std::vector<std::pair<std::string, std::string>>;

// One request to the app's local API, as a handler gets it.
struct APIRequest {
  // The request line's method exactly as sent: "get" is not "GET".
  std::string method;
  // The target's path, percent-decoded, without the query.
  std::string path;
  // Query items with names and values decoded ("+" is a blank); an item without "=" maps to "";
  // the last of equal names wins.
  std::map<std::string, std::string> query;
  // The whole body ("content-length" bytes) on plain routes; always empty on stream routes.
  std::string body;
  // Header names in lower case, values trimmed of blanks and tabs; the last of equal names wins.
  std::map<std::string, std::string> headers;

  // The body as a JSON object. A body that is not a JSON object counts as an empty object, so a
  // route answers missing input with its own error rather than a parse error.
  nlohmann::json bodyObject() const;
};

// What a plain route handler answers.
struct APIResponse {
  int status = 200;
  std::string contentType;
  HeaderList headers;
  std::string body;

  // `value` as compact JSON with the content type "application/json". Invalid UTF-8 in strings is
  // written as U+FFFD; a value that cannot be written at all gives 500 with an error body, never
  // an empty object under the requested status.
  static APIResponse json(const nlohmann::ordered_json& value, int status = 200);
};

// The connection of one stream-route request (large downloads and uploads), handed to the stream
// handler after the request head passed the access check. The handler and then every completion
// run on the runtime's blocking pool, one at a time and in the order they came, so they may wait
// on the disk; the member functions may be called from any thread. Sends go out in the order they
// were made.
class APIStream {
 public:
  class Connection;

  APIStream(std::shared_ptr<Connection> connection, std::string initial, uint64_t length,
            std::map<std::string, std::string> headers);

  // Body bytes that arrived together with the request head (possibly none); `readBody` does not
  // deliver them again.
  const std::string initial;
  // The request's "content-length"; 0 when it is missing or not a number.
  const uint64_t length;
  const std::map<std::string, std::string> headers;

  // Writes a response head: status line ("OK" for 200, "Partial Content" for 206, "Status"
  // otherwise), Content-Length, X-Served-By, Connection: close, then `extra` (a Content-Type, if
  // wanted, goes there). A failed send shows in the next `send`.
  void head(int status, const HeaderList& extra, uint64_t length);
  // Sends one chunk of the body; `then(true)` once the connection took it, `then(false)` when the
  // send failed.
  void send(std::string bytes, std::function<void(bool)> then);
  // Receives the next chunk of the body once: the callback gets the bytes, or nothing when the
  // peer has finished or the connection failed.
  void readBody(std::function<void(std::optional<std::string>)> callback);
  // Ends the response and closes the connection once everything before it has been sent.
  void finish();

 private:
  friend class LocalAPI;
  std::shared_ptr<Connection> connection_;
};

// The app's loopback HTTP/1.1 server on 127.0.0.1:8781, through which the daemon hands the app
// every phone request that needs the user's session. One request per connection; every request
// carries one Host naming this machine's loopback, no Origin, and the access code in one
// "X-Access-Code" (else 403); every response ends with `Connection: close`.
//
// Threads: the listener and every connection live on the local API's queue, a strand of the app's
// runtime (Runtime.h); each plain handler runs as a task of its own on the runtime's blocking pool,
// and each stream's handler and callbacks on a serial queue of that pool, so slow file work never
// holds up the queue nor the I/O threads the app's other servers share. The route tables may be
// written while requests are served.
class LocalAPI {
 public:
  // A plain route: gets the whole request, answers one response. Runs on the runtime's blocking
  // pool.
  using Handler = std::function<APIResponse(const APIRequest&)>;
  // A stream route: gets the request head and the connection; runs on the runtime's blocking pool,
  // before any of the stream's callbacks.
  using StreamHandler = std::function<void(const APIRequest&, std::shared_ptr<APIStream>)>;

  struct Options {
    uint16_t port = loopback::kLocalApiPort;
    // The expected access code; asked only for requests that carry a non-empty code.
    std::function<std::string()> accessCode;
    // How long a connection may stay silent before its request is complete.
    std::chrono::milliseconds idleLimit = std::chrono::seconds(30);
    // How long after a listener failure the server tries to listen again.
    std::chrono::milliseconds restartDelay = std::chrono::seconds(3);
  };

  // The app's server, with the access code from `AccessCode::value()`. Created on first use and
  // kept for the life of the process.
  static LocalAPI& shared();

  explicit LocalAPI(Options options);
  // Closes the listener and every open connection, and waits for the handlers and stream callbacks
  // still running; those that would come later are dropped.
  ~LocalAPI();
  LocalAPI(const LocalAPI&) = delete;
  LocalAPI& operator=(const LocalAPI&) = delete;

  // Starts listening; does nothing while already listening. Callable from any thread. The app's
  // route sets are registered by its composition root (`AppRoutes`).
  void start();

  // Stores `handler` under method + " " + path, replacing any earlier one. Method and path match
  // exactly: no case folding, no trailing-slash variants.
  void route(const std::string& method, const std::string& path, Handler handler);
  void streamRoute(const std::string& method, const std::string& path, StreamHandler handler);
  // Every plain and stream route as method + " " + path, sorted.
  std::vector<std::string> routes() const;

  // While `paused` says remote access is paused, every phone route the pause covers
  // (`remote_pause::refuses`: all under "/api/" here) answers 423 {"error": "Remote access is
  // paused on the Mac."} before its handler runs or its body is read; the daemon's "/internal/"
  // routes keep working. `paused` is asked on the local API's queue and must not block.
  void refuseWhilePaused(std::function<bool()> paused);

  // Writes a whole response on a stream's connection and closes it: a stream handler's error
  // reply.
  void respond(APIStream& stream, const APIResponse& response);

  // The listener, connections, running handlers and route tables; defined in LocalAPI.cpp.
  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace tavlo
