// Throughput of the daemon's screen and terminal bridges: bytes a phone's WebSocket (over TLS)
// sends through the bridge to a frame server that echoes them back, against the same bytes
// through a direct TCP connection to that server, in one run.
//
//   bench_bridge [megabytes]   (default 64, each way)

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/frame.h"
#include "daemon/src/app_link/bridges.h"
#include "daemon/src/http/http.h"
#include "daemon/src/http/http1.h"
#include "daemon/src/http/tls.h"
#include "daemon/src/security/security.h"
#include "tests/fake_app/frame_server.h"
#include "tests/phone/ws_client.h"
#include "tests/support/raw_http.h"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The echo servers count the hello's bytes without comparing them, so this code needs no
// counterpart on their side.
constexpr const char* kCode = "bench-access-code-0123456789abcd";
// The size of each write and each WebSocket message. One MiB is exactly 16 pieces, so the senders
// never overshoot a total given in whole MiB.
constexpr std::size_t kPiece = 64 * 1024;

struct Run {
  // Bytes that came back, so a run cut short reports what really arrived.
  std::size_t bytes = 0;
  double seconds = 0;
  // Counts one direction, in units of 1e6 bytes: 64 MiB is 67.1 MB, so a run of half a second
  // gives 134.2 MB/s.
  double megabytes_per_second() const { return bytes / 1e6 / seconds; }
};

// Accepts one connection, takes the 48-byte hello, then sends back whatever arrives.
std::thread echo(tavlo::testing::FakeFrameServer& server, std::size_t hello_bytes) {
  // The server is captured by reference and must outlive the thread. The hello is swallowed, not
  // echoed, so the clients count payload alone.
  return std::thread([&server, hello_bytes] {
    auto connection = server.accept(30s);
    if (!connection || !connection->read_exact(hello_bytes, 30s)) return;
    for (;;) {
      std::string bytes = connection->read_some(256 * 1024, 30s);
      if (bytes.empty() || !connection->write(bytes)) return;
    }
  });
}

std::string payload() {
  std::string piece(kPiece, '\0');
  // 251 is prime and does not divide the piece size, so the pattern takes every value from 0 to
  // 250 and is cut off mid-cycle at the end of a piece. The receivers check amounts, not contents.
  for (std::size_t i = 0; i < piece.size(); ++i) piece[i] = char(i * 13 % 251);
  return piece;
}

Run direct(std::size_t total) {
  tavlo::testing::FakeFrameServer server;
  auto echoing = echo(server, 48);
  int fd = tavlo::testing::connectLoopback(server.port(), 5s);
  std::string piece = payload();
  auto start = Clock::now();
  // The 43 characters plus the frame's header make up the 48 bytes that the echo takes off before
  // it starts echoing.
  tavlo::testing::sendAll(fd, *tavlo::encode_frame(tavlo::kFrameTypeHello, std::string(43, 'c')));
  // Sending needs its own thread: if nobody read the echo meanwhile, the socket buffers would
  // fill, the echo would block in its write and the sender would then block too.
  std::thread sender([&] {
    for (std::size_t sent = 0; sent < total; sent += piece.size()) {
      tavlo::testing::sendAll(fd, piece);
    }
  });
  std::size_t received = 0;
  char buffer[256 * 1024];
  while (received < total) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    received += std::size_t(n);
  }
  Run run{received, std::chrono::duration<double>(Clock::now() - start).count()};
  // The sender must be done before the socket is closed under it. Closing then ends the echo's
  // read, and the echo must be joined before the server it refers to goes out of scope.
  sender.join();
  ::close(fd);
  echoing.join();
  return run;
}

Run bridged(uint16_t daemon_port, const char* target, std::size_t total) {
  auto client = tavlo::phone::WsClient::connect(daemon_port, target, {});
  if (!client) {
    std::fprintf(stderr, "can't open %s: %s\n", target, client.error().message.c_str());
    std::exit(1);
  }
  std::string piece = payload();
  // The clock starts after the TLS and WebSocket handshakes, so they don't count.
  auto start = Clock::now();
  std::thread sender([&] {
    for (std::size_t sent = 0; sent < total; sent += piece.size()) {
      if (!(*client)->send_binary(piece)) return;
    }
  });
  std::size_t received = 0;
  while (received < total) {
    auto message = (*client)->next(30s);
    if (!message) break;
    // Counts bytes, not messages: the echo returns data in whatever sizes it read, which need not
    // match the pieces sent.
    received += message->data.size();
  }
  Run run{received, std::chrono::duration<double>(Clock::now() - start).count()};
  sender.join();
  return run;
}

// The acceptor is held by reference and must outlive this coroutine; the TLS context and the
// router are shared, so the coroutine keeps them alive itself.
asio::awaitable<void> serve(tcp::acceptor& acceptor, std::shared_ptr<asio::ssl::context> tls,
                            std::shared_ptr<const tavlod::http::Router> router) {
  for (;;) {
    auto socket = co_await acceptor.async_accept(asio::use_awaitable);
    // Each connection runs in a coroutine of its own, so a long bridge doesn't hold up the next
    // accept.
    asio::co_spawn(acceptor.get_executor(),
                   tavlod::http::serve_https(std::move(socket), tls, router), asio::detached);
  }
}

tavlod::http::Handler bridge_route(uint16_t app_port, tavlod::app_link::BridgeRoute route) {
  // The route is a copy, so the shared bridge constant keeps its own port.
  route.port = app_port;
  return [route](tavlod::http::Request& request) -> asio::awaitable<tavlod::http::Response> {
    if (auto rejection = tavlod::http::websocket_rejection(request)) co_return *rejection;
    // The route is copied again because this callback runs after the handler's coroutine has
    // returned its response.
    co_return tavlod::http::websocket_upgrade([route](tavlod::http::WebSocket& socket) {
      return tavlod::app_link::bridge_to_app(socket, "bench", kCode, route);
    });
  };
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t megabytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 64;
  std::size_t total = megabytes * 1024 * 1024;

  // The daemon's TLS identity lives in a home folder of the benchmark's own.
  char pattern[] = "/tmp/tavlo-bench-XXXXXX";
  // mkdtemp writes the chosen name into its argument, so the pattern has to be a writable array.
  std::string home = ::mkdtemp(pattern);
  ::setenv("HOME", home.c_str(), 1);
  auto identity = tavlod::security::tls_identity();
  // Both branches give the same Result type, so the check below catches a missing identity as well
  // as a failed TLS context.
  auto tls = identity ? tavlod::http::server_context(identity->certificate, identity->key)
                      : tavlo::Result<std::shared_ptr<asio::ssl::context>>(identity.error());
  if (!tls) {
    std::fprintf(stderr, "no TLS identity: %s\n", tls.error().message.c_str());
    return 1;
  }

  tavlo::testing::FakeFrameServer terminal_app;
  tavlo::testing::FakeFrameServer screen_app;
  auto router = std::make_shared<tavlod::http::Router>();
  router->route("GET", "/ws/terminal",
                bridge_route(terminal_app.port(), tavlod::app_link::kTerminalBridge));
  router->route("GET", "/ws/screen",
                bridge_route(screen_app.port(), tavlod::app_link::kScreenBridge));

  asio::io_context io;
  // Port 0 lets the system pick a free port, which is read back for the clients.
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  uint16_t daemon_port = acceptor.local_endpoint().port();
  // Spawned before the thread starts, since io.run() returns at once when it has no work.
  asio::co_spawn(io, serve(acceptor, *tls, router), asio::detached);
  std::thread daemon([&] { io.run(); });

  // The runs follow one another, so they don't compete for the processor.
  Run baseline = direct(total);
  auto terminal_echo = echo(terminal_app, 48);
  Run terminal = bridged(daemon_port, "/ws/terminal", total);
  auto screen_echo = echo(screen_app, 48);
  Run screen = bridged(daemon_port, "/ws/screen", total);

  std::printf("direct TCP to the frame server: %8.1f MB/s (%zu bytes each way)\n",
              baseline.megabytes_per_second(), baseline.bytes);
  std::printf("through /ws/terminal (TLS):     %8.1f MB/s  ratio %.2f\n",
              terminal.megabytes_per_second(),
              terminal.megabytes_per_second() / baseline.megabytes_per_second());
  std::printf("through /ws/screen (TLS):       %8.1f MB/s  ratio %.2f\n",
              screen.megabytes_per_second(),
              screen.megabytes_per_second() / baseline.megabytes_per_second());

  // The accept loop has no end of its own, so without this the join would wait forever.
  io.stop();
  daemon.join();
  // _Exit doesn't flush stdio, so output to a pipe or file would be lost without this.
  std::fflush(stdout);
  // Returning normally would destroy the echo threads while still joinable, which calls
  // std::terminate.
  std::_Exit(0);  // the echo threads wait for their connections; nothing else needs to end
}
