#pragma once

// The daemon's HTTP client for the Mac app's local API on 127.0.0.1:8781. The app answers one
// request per connection and closes it, so every request goes on a connection of its own: one
// opened for it, or a spare opened ahead (spares.h).

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/loopback.h"
#include "common/result.h"
#include "daemon/src/app_link/spares.h"

namespace tavlod::app_link {

namespace asio = boost::asio;

using HeaderFields = std::vector<std::pair<std::string, std::string>>;

// Gives the next piece of a streamed request body. An empty piece means the source has ended.
using BodySource = std::function<asio::awaitable<tavlo::Result<std::string>>()>;

struct AppRequest {
  std::string method;
  // The path with its query, sent exactly as it stands.
  std::string target;
  HeaderFields headers;
  // Sent with its `content-length` unless `body_source` is set.
  std::string body;
  // A streamed body of exactly `body_length` bytes, sent with that `content-length`; a source that
  // ends early or gives more fails the request.
  BodySource body_source;
  uint64_t body_length = 0;
  // A limit on sending the request and receiving the reply's head, within the client's own
  // limits; the body may take longer.
  std::optional<std::chrono::milliseconds> head_limit;
  // One of a phone's requests, which come in bursts: it goes on this worker's spare connection
  // when one is ready, and leaves the next one opening while the app answers. The daemon's own
  // periodic calls leave it off, so that a daemon without phone traffic keeps no spares.
  bool spare = false;
};

// The app's reply once its head has arrived; the holder reads the body. The connection closes
// when the last copy of the reply goes away.
class AppReply {
 public:
  class Connection;

  unsigned status = 0;
  // In the order the app sent them, except that repeats of a name follow its first field.
  HeaderFields headers;

  // The first value of the header `name` (compared without regard to case), or nothing.
  std::optional<std::string_view> header(std::string_view name) const;
  // The next piece of the body; the empty piece once the body has ended. Pieces are read one
  // after another, never two at once.
  asio::awaitable<tavlo::Result<std::string>> read_some();
  // The rest of the body.
  asio::awaitable<tavlo::Result<std::string>> read_all();

  std::shared_ptr<Connection> connection;
};

// Sends requests to the app. Stateless apart from its limits, so one client serves any number of
// concurrent requests.
class AppClient {
 public:
  struct Limits {
    // From connecting until the reply's body has been read.
    std::optional<std::chrono::milliseconds> overall;
    // For the connection to be accepted.
    std::optional<std::chrono::milliseconds> connect;
    // How long a spare connection waits for a request before it is closed; zero keeps none.
    std::chrono::milliseconds spare_idle{0};
  };

  static constexpr std::chrono::seconds kRequestLimit{15};
  static constexpr std::chrono::seconds kFileConnectLimit{5};
  // Long enough to span the pauses within a phone's burst of requests, and well within the app's
  // 30 seconds on a silent connection.
  static constexpr std::chrono::seconds kSpareIdle{3};

  // The client of the app's ordinary calls: 15 seconds overall per request, spares for a phone's
  // requests.
  AppClient();
  AppClient(Limits limits, uint16_t port);
  // Opens its connections with `connect` instead of a plain connect: for tests that count or hold
  // them back.
  AppClient(Limits limits, uint16_t port, Connector connect);

  // Connects, sends `request` and waits for the reply's head. Fails on no connection, a time
  // limit, a malformed reply, or a request that cannot be sent as given (a target or header value
  // with control characters). A request the app cannot have acted on (a GET or HEAD before any
  // byte of its reply, or one whose sending failed) is sent once more on a new connection when
  // its spare fails it; a body the app may have read is never sent twice.
  asio::awaitable<tavlo::Result<AppReply>> send(AppRequest request) const;

  uint16_t port() const { return port_; }

 private:
  struct Attempt;
  asio::awaitable<Attempt> attempt(AppRequest& request, std::optional<AppSocket> spare,
                                   std::optional<std::chrono::steady_clock::time_point> overall,
                                   SpareConnections*& refill) const;

  Limits limits_;
  uint16_t port_;
  Connector connect_;
};

// The client of file transfers, made on first use and shared by the whole process: 5 seconds to
// connect and no overall limit, so a long download or upload is never cut off.
const AppClient& file_client();

}  // namespace tavlod::app_link
