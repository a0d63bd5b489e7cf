/*
 * Sends a large and a small message at once over one TLS connection on the loopback interface and
 * checks that both arrive whole. `send_beside` runs server and client as coroutines on a single
 * io_context and returns what the client read. The test then cuts the small message out of those
 * bytes and compares the rest with the large one.
 */
#include "daemon/src/http/gathered_send.h"

#include <string>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>

#include "daemon/src/http/http2.h"
#include "daemon/src/http/tls.h"
#include "daemon/src/security/security.h"
#include "tests/support/temp_home.h"

namespace tavlod::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// The i / 251 term shifts the letters every 251 bytes, so the text doesn't simply repeat every 26:
// byte 251 is 'q', where 'p' would stand without it. Swapped stretches are then harder to miss.
std::string pattern(std::size_t n) {
  std::string out(n, '\0');
  for (std::size_t i = 0; i < n; ++i) out[i] = char('a' + (i * 7 + i / 251) % 26);
  return out;
}

// `error` stays empty after the expected end, and also when connecting or the handshake fails; the
// byte count tells those cases apart.
struct Received {
  std::string bytes;
  std::string error;
};

// The daemon's side writes `large` with write_all and, while that is under way, `small` through
// the TLS stream itself (as the stream does for an alert beneath a pending read); a client reads
// everything until the daemon's side closes.
Received send_beside(const std::string& large, const std::string& small) {
  tavlo::testing::TempHome home;
  auto identity = tavlod::security::tls_identity();
  EXPECT_TRUE(identity);
  auto server_tls = server_context(identity->certificate, identity->key);
  EXPECT_TRUE(server_tls);
  ssl::context client_tls(ssl::context::tls_client);
  client_tls.set_verify_mode(ssl::verify_none);

  asio::io_context io;
  // Port 0 lets the system pick a free port; the client takes it from local_endpoint().
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  Received received;

  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto [ec, socket] = co_await acceptor.async_accept(kAwait);
        if (ec) co_return;
        auto stream =
            std::make_shared<TlsStream>(beast::tcp_stream(std::move(socket)), **server_tls);
        auto [handshake] = co_await stream->async_handshake(ssl::stream_base::server, kAwait);
        if (handshake) co_return;
        auto done = std::make_shared<int>(0);
        // The second writer to finish closes the sending side; closing after the first would cut
        // off the other. The captured `stream` also keeps the connection alive once this coroutine
        // has returned.
        auto finish = [stream, done]() {
          if (++*done < 2) return;
          beast::error_code ignored;
          beast::get_lowest_layer(*stream).socket().shutdown(tcp::socket::shutdown_send, ignored);
        };
        asio::co_spawn(
            io,
            [&, stream, finish]() -> asio::awaitable<void> {
              EXPECT_FALSE(co_await write_all(*stream, asio::buffer(large)));
              finish();
            },
            asio::detached);
        asio::co_spawn(
            io,
            [&, stream, finish]() -> asio::awaitable<void> {
              auto [written, n] = co_await asio::async_write(*stream, asio::buffer(small), kAwait);
              EXPECT_FALSE(written);
              finish();
            },
            asio::detached);
      },
      asio::detached);

  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        ssl::stream<tcp::socket> client(io, client_tls);
        auto [connect] =
            co_await client.next_layer().async_connect(acceptor.local_endpoint(), kAwait);
        if (connect) co_return;
        auto [handshake] = co_await client.async_handshake(ssl::stream_base::client, kAwait);
        if (handshake) co_return;
        std::string buffer(64 * 1024, '\0');
        for (;;) {
          auto [ec, n] = co_await client.async_read_some(asio::buffer(buffer), kAwait);
          // Appended before `ec` is looked at, so bytes that come with an error still count.
          received.bytes.append(buffer, 0, n);
          if (ec) {
            // The daemon's side ends without a close_notify.
            if (ec != ssl::error::stream_truncated) received.error = ec.message();
            co_return;
          }
        }
      },
      asio::detached);
  io.run();
  return received;
}

// Records reach the wire in the order they were sealed, whichever write sealed them: a record
// sent out of turn fails the client's decryption.
TEST(GatheredSend, LargeWritesArriveWholeBesideWritesOfTheTlsStream) {
  const std::string small = "a small write through the TLS stream";
  // With kGatherBytes at 262,144, the third size makes one full round and 45,061 bytes more, the
  // fourth twelve full rounds and a single byte.
  for (std::size_t size : {std::size_t{1}, std::size_t{16 * 1024}, std::size_t{300 * 1024 + 5},
                           std::size_t{3 * 1024 * 1024 + 1}}) {
    SCOPED_TRACE(size);
    std::string large = pattern(size);
    Received received = send_beside(large, small);
    EXPECT_EQ(received.error, "");
    ASSERT_EQ(received.bytes.size(), large.size() + small.size());
    // `small` may land between two records of `large`; its spaces keep it from matching inside the
    // pattern, which has letters only.
    auto at = received.bytes.find(small);
    ASSERT_NE(at, std::string::npos);
    EXPECT_TRUE(received.bytes.substr(0, at) + received.bytes.substr(at + small.size()) == large);
  }
}

}  // namespace
}  // namespace tavlod::http
