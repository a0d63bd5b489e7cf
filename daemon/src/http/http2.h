#pragma once

// The HTTP/2 transport of the daemon's HTTP layer (nghttp2), for phone connections that chose
// "h2" in ALPN. It serves the same Router as HTTP/1.1. Only the TLS transports include this.

#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include "daemon/src/http/http1.h"

namespace tavlod::http {

class Router;

using TlsStream = boost::beast::ssl_stream<boost::beast::tcp_stream>;

// Serves HTTP/2 on a connection whose TLS handshake has completed, until the client goes away,
// the connection idles out (or opens no stream within `options.first_request`) or a protocol
// error ends it.
boost::asio::awaitable<void> serve_http2(TlsStream stream, std::shared_ptr<const Router> router,
                                         ServeOptions options = {});

// The same on a plain connection whose client starts with the HTTP/2 preface (prior knowledge).
// Phones never get this: it feeds a session raw bytes, as the fuzz target does.
boost::asio::awaitable<void> serve_http2_prior_knowledge(boost::beast::tcp_stream stream,
                                                         std::shared_ptr<const Router> router,
                                                         ServeOptions options = {});

}  // namespace tavlod::http
