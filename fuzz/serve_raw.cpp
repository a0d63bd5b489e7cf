/*
 * Plays one client's bytes against a real server coroutine and lets the run end by itself.
 * serve_raw() makes a connected pair of local sockets, gives one end to the server function with a
 * shared router, and has send_and_read() write the input into the other end and drain the answers.
 * Both sides are coroutines on one io_context run by the calling thread, so no locking is needed.
 * The handlers in the router do no outside work: they answer from the request alone, which keeps a
 * replayed input repeatable.
 */
#include "fuzz/serve_raw.h"

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>

#include "common/json.h"
#include "daemon/src/http/responses.h"

namespace tavlo::fuzz {
namespace {

namespace asio = boost::asio;
namespace http = tavlod::http;
using tcp = asio::ip::tcp;
// Errors come back as values beside the result instead of being thrown, because a closed
// connection is a normal end here.
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

http::Handler echo_json() {
  return [](http::Request& request) -> asio::awaitable<http::Response> {
    // A member that its reader does not yield falls back to a default, so name, count and flag are
    // in the answer whatever the body held. The length of items is answered, not its contents, and
    // left out when there is no such array.
    auto body = json_object_or_empty<nlohmann::ordered_json>(request.body);
    nlohmann::ordered_json out;
    out["name"] = json_string(body, "name").value_or("");
    out["count"] = json_int_in(body, "count", 0, 1000).value_or(0);
    out["flag"] = json_bool(body, "flag").value_or(false);
    if (const auto* items = json_array(body, "items")) out["items"] = items->size();
    co_return http::json_response(200, out);
  };
}

asio::awaitable<void> read_to_end(tcp::socket& client) {
  std::array<char, 16 * 1024> scratch;
  for (;;) {
    auto [ec, n] = co_await client.async_read_some(asio::buffer(scratch), kAwait);
    // End of stream arrives as an error too, so this is also the normal way out.
    if (ec) co_return;
  }
}

asio::awaitable<void> send_and_read(tcp::socket client, std::string bytes) {
  // A server that stopped reading ends the write; what it answered is read all the same.
  (void)co_await asio::async_write(client, asio::buffer(bytes), kAwait);
  boost::system::error_code ignored;
  // Closes the sending half alone: the server sees the end of the input while its answers can
  // still be read. Without this the server would go on waiting for more bytes.
  client.shutdown(tcp::socket::shutdown_send, ignored);
  co_await read_to_end(client);
}

}  // namespace

std::shared_ptr<const http::Router> daemon_shaped_router() {
  auto router = std::make_shared<http::Router>();
  router
      ->route("GET", "/health",
              [](http::Request&) -> asio::awaitable<http::Response> {
                co_return http::json_response(200, {{"ok", true}});
              })
      .route("POST", "/api/pair/finish", echo_json(), http::kWholeBody)
      .route("POST", "/small", echo_json(), http::RouteOptions{64, true})
      .route("PUT", "/api/fs/put",
             [](http::Request& request) -> asio::awaitable<http::Response> {
               std::size_t total = 0;
               // The pointer is tested but does not change in the loop; it lets a request without
               // a body stream answer 0 bytes. Pieces of 5 and 3 bytes followed by an empty one
               // answer 8, while a read that yields nothing means the body broke off.
               while (request.body_stream) {
                 auto piece = co_await request.body_stream->read();
                 if (!piece) co_return http::error_response(400, "cut short");
                 if (piece->empty()) break;
                 total += piece->size();
               }
               co_return http::json_response(200, {{"bytes", total}});
             })
      .route("GET", "/api/fs/list",
             [](http::Request& request) -> asio::awaitable<http::Response> {
               http::QueryParams query(request.query);
               auto path = query.text("path");
               // Two layers are unwrapped for each parameter: an error is rejected at once, and a
               // valid but absent value gets its default when the answer is built.
               if (!path) co_return http::query_rejection(path.error().message);
               auto limit = query.unsigned_integer("limit", 10'000);
               if (!limit) co_return http::query_rejection(limit.error().message);
               auto hidden = query.boolean("hidden");
               if (!hidden) co_return http::query_rejection(hidden.error().message);
               co_return http::json_response(200, {{"path", path->value_or("")},
                                                   {"limit", limit->value_or(0)},
                                                   {"hidden", hidden->value_or(false)}});
             })
      .route("DELETE", "/api/devices/{id}",
             [](http::Request& request) -> asio::awaitable<http::Response> {
               co_return http::json_response(200, {{"id", std::string(request.param("id"))}});
             })
      .route(
          "GET", "/ws/screen",
          [](http::Request& request) -> asio::awaitable<http::Response> {
            // The handshake is checked first, so a plain GET gets an ordinary HTTP answer and does
            // not reach the upgrade.
            if (auto rejection = http::websocket_rejection(request))
              co_return std::move(*rejection);
            co_return http::websocket_upgrade([](http::WebSocket& socket) -> asio::awaitable<void> {
              socket.set_max_message_size(64 * 1024);
              for (;;) {
                auto message = co_await socket.read();
                // The echo ends when a read yields no message or a write fails, which is how the
                // socket's end reaches this loop.
                if (!message) co_return;
                if (!co_await socket.write(message->kind, message->data)) co_return;
              }
            });
          })
      .fallback([](http::Request&) -> asio::awaitable<http::Response> {
        co_return http::error_response(404, "not found");
      });
  return router;
}

void serve_raw(std::string_view bytes, ServeFunction serve) {
  // Built on the first call and reused for later inputs; it is const, so one input cannot change
  // the routes for the next.
  static const auto router = daemon_shaped_router();
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return;
  asio::io_context io;
  // The transports use only reads, writes, shutdown and close, which a socket pair has too.
  tcp::socket server(io), client(io);
  // From here the sockets own the descriptors and close them. The protocol given is just what the
  // socket type asks for; the pair itself is AF_UNIX.
  server.assign(tcp::v4(), ends[0]);
  client.assign(tcp::v4(), ends[1]);
  http::ServeOptions options;
  options.first_request = std::chrono::seconds(5);
  options.stalled_stream = std::chrono::seconds(5);
  asio::co_spawn(io, serve(std::move(server), router, options), asio::detached);
  // The bytes are copied into the coroutine's own parameter, so they live as long as its frame
  // does.
  asio::co_spawn(io, send_and_read(std::move(client), std::string(bytes)), asio::detached);
  // Nothing has run before this call. It returns when both coroutines have finished and no work is
  // left on the context.
  io.run();
}

}  // namespace tavlo::fuzz
