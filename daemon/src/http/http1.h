#pragma once

// The HTTP/1.1 transport of the daemon's HTTP layer (Boost.Beast), plain and over TLS.

#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace boost::asio::ssl {
class context;
}

namespace tavlod::http {

class Router;

// Serves HTTP/1.1 requests on a plain connection until the client closes it or an error ends it.
boost::asio::awaitable<void> serve_http1(boost::asio::ip::tcp::socket socket,
                                         std::shared_ptr<const Router> router);

// Runs the TLS handshake (closing the connection when it has not completed within 10 seconds),
// then serves the protocol chosen in ALPN on it: HTTP/2 for "h2", HTTP/1.1 otherwise.
boost::asio::awaitable<void> serve_https(boost::asio::ip::tcp::socket socket,
                                         std::shared_ptr<boost::asio::ssl::context> tls,
                                         std::shared_ptr<const Router> router);

}  // namespace tavlod::http
