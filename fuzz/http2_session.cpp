// The daemon's HTTP/2 session (nghttp2 and the streams, bodies and responses around it) fed raw
// bytes: each input is the frames one client sends after the connection preface.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/beast/core/tcp_stream.hpp>

#include "daemon/src/http/http2.h"
#include "fuzz/serve_raw.h"

namespace {

boost::asio::awaitable<void> serve_h2(boost::asio::ip::tcp::socket socket,
                                      std::shared_ptr<const tavlod::http::Router> router,
                                      tavlod::http::ServeOptions options) {
  co_await tavlod::http::serve_http2_prior_knowledge(boost::beast::tcp_stream(std::move(socket)),
                                                     std::move(router), options);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The preface and an empty SETTINGS frame, which every client sends first: the input starts
  // where the session's own reading starts.
  static const std::string kPreface =
      std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + std::string("\0\0\0\4\0\0\0\0\0", 9);
  tavlo::fuzz::serve_raw(kPreface + std::string(reinterpret_cast<const char*>(data), size),
                         serve_h2);
  return 0;
}
