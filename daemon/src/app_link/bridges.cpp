#include "daemon/src/app_link/bridges.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>

#include "common/frame.h"
#include "common/loopback.h"
#include "daemon/src/core/log.h"

namespace tavlod::app_link {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using tcp = asio::ip::tcp;

constexpr std::string_view kTarget = "tavlod::app_link";
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
constexpr uint8_t kFrameTypeError = 7;

std::string compact_object(std::string_view key, std::string_view value) {
  nlohmann::ordered_json object;
  object[std::string(key)] = value;
  return object.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

tcp::endpoint loopback(uint16_t port) {
  return tcp::endpoint(asio::ip::address_v4::loopback(), port);
}

// App to phone: each read, as it comes, becomes one binary message; the next read waits until
// the message is out, so a slow phone slows the app through TCP instead of piling up here.
asio::awaitable<void> copy_to_phone(tcp::socket& app, http::WebSocket& phone) {
  std::string buffer(kReadBuffer, '\0');
  for (;;) {
    auto [ec, n] = co_await app.async_read_some(asio::buffer(buffer), kAwait);
    if (ec || n == 0) break;
    std::string_view piece(buffer.data(), n);
    auto sent = co_await phone.write(http::WebSocket::Kind::kBinary, piece);
    if (!sent) break;
  }
  co_await phone.close();
}

// Phone to app: binary messages are written unchanged; text is dropped (the transport answers
// pings itself).
asio::awaitable<void> copy_to_app(http::WebSocket& phone, tcp::socket& app) {
  for (;;) {
    auto message = co_await phone.read();
    if (!message) co_return;
    if (message->kind != http::WebSocket::Kind::kBinary) continue;
    auto [ec, n] = co_await asio::async_write(app, asio::buffer(message->data), kAwait);
    if (ec) co_return;
  }
}

void release(tcp::socket& app) {
  boost::system::error_code ignored;
  app.shutdown(tcp::socket::shutdown_send, ignored);
  app.close(ignored);
}

}  // namespace

std::string app_not_running_frame() {
  return *tavlo::encode_frame(kFrameTypeError, compact_object("message", kAppNotRunning));
}

asio::awaitable<void> bridge_to_app(http::WebSocket& socket, std::string device_name,
                                    std::string access_code, BridgeRoute route) {
  socket.set_max_message_size(route.max_message);
  tcp::socket app(co_await asio::this_coro::executor);
  // Loopback refuses at once when nothing listens; no time limit of our own.
  auto [connect_ec] = co_await app.async_connect(loopback(route.port), kAwait);
  if (connect_ec) {
    std::string frame = app_not_running_frame();
    co_await socket.write(http::WebSocket::Kind::kBinary, frame);
    co_await socket.close();
    co_return;
  }
  boost::system::error_code ignored;
  app.set_option(tcp::no_delay(true), ignored);  // keys and pointer moves go out at once

  auto hello = tavlo::loopback::hello_frame(access_code);
  auto [hello_ec, hello_n] = co_await asio::async_write(app, asio::buffer(hello), kAwait);
  if (hello_ec) {
    release(app);
    co_return;
  }
  std::string name = core::log::escape(device_name);
  core::log::info(kTarget, "{} started for '{}'", route.label, name);
  // The first direction to end ends the bridge; the other is cancelled where it stands.
  auto to_phone = copy_to_phone(app, socket);
  auto to_app = copy_to_app(socket, app);
  co_await (std::move(to_phone) || std::move(to_app));
  core::log::info(kTarget, "{} ended for '{}'", route.label, name);
  release(app);
}

asio::awaitable<bool> probe_stream_server(uint16_t port) {
  tcp::socket probe(co_await asio::this_coro::executor);
  auto [ec] = co_await probe.async_connect(loopback(port), kAwait);
  boost::system::error_code ignored;
  probe.close(ignored);
  co_return !ec;
}

}  // namespace tavlod::app_link
