#pragma once

// The HTTP/1.1 transport of the daemon's HTTP layer (Boost.Beast), plain and over TLS.

#include <chrono>
#include <functional>
#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace boost::asio::ssl {
class context;
}

namespace tavlod::http {

class Router;

// A client that has connected (and finished its TLS handshake) but sends no request gives its
// place up after this: a phone sends its first request as soon as it is connected.
inline constexpr std::chrono::milliseconds kFirstRequestLimit{10'000};
// An HTTP/2 response the client's flow control has held still this long is reset, so a client
// that stopped opening its window cannot keep the stream, its handler and its buffers for ever.
// The same time as any read or write of a body is given to make progress.
inline constexpr std::chrono::milliseconds kStalledStreamLimit{60'000};

// A phone's connection may wait this long for its next request: the app keeps its connections
// between the phone's taps.
inline constexpr std::chrono::milliseconds kIdleLimit{300'000};
// A connection that has not carried a paired phone's request gives its place up after this
// between requests, so that idle strangers cannot hold the listener's places from the phones.
inline constexpr std::chrono::milliseconds kUnauthenticatedIdleLimit{10'000};

// The time limits of a served connection (tests shorten them), and what it may ask of its
// listener.
struct ServeOptions {
  // From the end of the handshake to the first complete request head (HTTP/1.1) or the first
  // request stream (HTTP/2).
  std::chrono::milliseconds first_request = kFirstRequestLimit;
  // Between requests, once a request on the connection has been authenticated
  // (Request::authenticated).
  std::chrono::milliseconds idle = kIdleLimit;
  // Between requests, until then.
  std::chrono::milliseconds unauthenticated_idle = kUnauthenticatedIdleLimit;
  std::chrono::milliseconds stalled_stream = kStalledStreamLimit;
  // Whether the listener is nearly full. While it is, a connection that has not been
  // authenticated is closed after each answer instead of kept for another request.
  std::function<bool()> crowded;
};

// Serves HTTP/1.1 requests on a plain connection until the client closes it or an error ends it.
boost::asio::awaitable<void> serve_http1(boost::asio::ip::tcp::socket socket,
                                         std::shared_ptr<const Router> router,
                                         ServeOptions options = {});

// Runs the TLS handshake (closing the connection when it has not completed within 10 seconds),
// then serves the protocol chosen in ALPN on it: HTTP/2 for "h2", HTTP/1.1 otherwise. A client
// that starts with plain HTTP instead is answered 400 with a sentence saying so.
boost::asio::awaitable<void> serve_https(boost::asio::ip::tcp::socket socket,
                                         std::shared_ptr<boost::asio::ssl::context> tls,
                                         std::shared_ptr<const Router> router,
                                         ServeOptions options = {});

}  // namespace tavlod::http
