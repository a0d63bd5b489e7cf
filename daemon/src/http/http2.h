#pragma once

// The HTTP/2 transport of the daemon's HTTP layer (nghttp2), for phone connections that chose
// "h2" in ALPN. It serves the same Router as HTTP/1.1. Only the TLS transports include this.

#include <memory>
#include <type_traits>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include "daemon/src/http/gathered_send.h"
#include "daemon/src/http/http1.h"

namespace tavlod::http {

class Router;

// Large writes go out as several records per send (see GatheringStream).
using TlsStream = boost::beast::ssl_stream<GatheringStream<boost::beast::tcp_stream>>;

// Writes `data` whole: on TLS, sealed and sent in batches of several records.
template <class Stream>
boost::asio::awaitable<boost::system::error_code> write_all(Stream& stream,
                                                            boost::asio::const_buffer data) {
  if constexpr (std::is_same_v<Stream, TlsStream>) {
    co_return co_await stream.next_layer().write_gathered(stream, data);
  } else {
    auto [ec, n] = co_await boost::asio::async_write(
        stream, data, boost::asio::as_tuple(boost::asio::use_awaitable));
    co_return ec;
  }
}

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
