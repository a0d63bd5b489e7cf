/*
 * Runs a small scripted WebSocket server on one background thread. An accept loop starts a
 * coroutine for each connection, which upgrades it, greets it, then logs and answers messages
 * until a read fails or authentication is refused. Replies and broadcasts share a write queue per
 * connection. The connection list and those queues belong to the io thread, so outside calls reach
 * them by posting; the log, settings and counter are guarded by a mutex instead.
 */
#include "Mac/HomeAssistant/testing/FakeHomeAssistant.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <deque>
#include <mutex>
#include <thread>

namespace tavlo::testing {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Json = nlohmann::json;

}  // namespace

struct FakeHomeAssistant::Impl : std::enable_shared_from_this<Impl> {
  struct Connection {
    int number = 0;
    websocket::stream<beast::tcp_stream> ws;
    // The front element is the frame being written and must stay in place until its write
    // completes, because the write only refers to its memory.
    std::deque<std::string> outgoing;
    explicit Connection(tcp::socket socket) : ws(std::move(socket)) {}
  };

  std::string token;
  asio::io_context io;
  // Port 0 lets the system pick a free port, so several servers can run side by side.
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  std::thread thread;
  std::vector<std::shared_ptr<Connection>> open;  // on the io thread

  // Guards the members below it, which the io thread shares with callers' threads.
  mutable std::mutex mutex;
  std::vector<Received> log;
  Json states = Json::array();
  bool serviceSucceeds = true;
  bool silent = false;
  int accepted = 0;

  void write(const std::shared_ptr<Connection>& connection, std::string text) {
    connection->outgoing.push_back(std::move(text));
    // Beast allows one write at a time per stream. A size of 1 means nothing was in flight; with
    // three calls in a row, the first starts writing and the other two wait for writeNext to reach
    // them.
    if (connection->outgoing.size() == 1) writeNext(connection);
  }

  void writeNext(const std::shared_ptr<Connection>& connection) {
    connection->ws.text(true);
    connection->ws.async_write(asio::buffer(connection->outgoing.front()),
                               [this, connection](beast::error_code error, size_t) {
                                 connection->outgoing.pop_front();
                                 // After a failed write the rest of the queue is given up; the
                                 // read loop is what removes the connection.
                                 if (error) return connection->outgoing.clear();
                                 if (!connection->outgoing.empty()) writeNext(connection);
                               });
  }

  asio::awaitable<void> acceptLoop() {
    for (;;) {
      auto [error, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      if (error) co_return;
      auto connection = std::make_shared<Connection>(std::move(socket));
      {
        std::lock_guard lock(mutex);
        // Counted before the upgrade, so a connection whose handshake fails still uses up a
        // number.
        connection->number = ++accepted;
      }
      asio::co_spawn(io, serve(connection), asio::detached);
    }
  }

  asio::awaitable<void> serve(std::shared_ptr<Connection> connection) {
    auto [acceptError] = co_await connection->ws.async_accept(asio::as_tuple(asio::use_awaitable));
    if (acceptError) co_return;
    // Listed only once upgraded, so broadcasts never reach a connection still in its handshake.
    open.push_back(connection);
    write(connection, Json{{"type", "auth_required"}, {"ha_version", "2026.12.0"}}.dump());
    for (;;) {
      beast::flat_buffer buffer;
      auto [error, size] =
          co_await connection->ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
      if (error) break;
      // With exceptions off, malformed text yields a discarded value, which is logged like the
      // rest and then skipped because it is not an object.
      Json message = Json::parse(beast::buffers_to_string(buffer.data()), nullptr, false);
      bool quiet;
      {
        std::lock_guard lock(mutex);
        log.push_back({connection->number, message});
        // Copied under the lock after logging, so messages are recorded even while the server is
        // silent.
        quiet = silent;
      }
      if (quiet || !message.is_object()) continue;
      std::string type = message.value("type", "");
      Json id = message.value("id", Json());
      if (type == "auth") {
        if (message.value("access_token", "") == token) {
          write(connection, Json{{"type", "auth_ok"}}.dump());
        } else {
          write(connection, Json{{"type", "auth_invalid"}, {"message", "Invalid access"}}.dump());
          co_await connection->ws.async_close(websocket::close_code::policy_error,
                                              asio::as_tuple(asio::use_awaitable));
          break;
        }
      } else if (type == "ping") {
        write(connection, Json{{"id", id}, {"type", "pong"}}.dump());
      } else if (type == "get_states") {
        // Held while the states are serialized. Writing only queues the frames, so the coroutine
        // never suspends with the lock held.
        std::lock_guard lock(mutex);
        // Something else first, as a busy server sends events in between.
        write(connection, Json{{"id", 99}, {"type", "event"}, {"event", Json::object()}}.dump());
        write(connection,
              Json{{"id", id}, {"type", "result"}, {"success", true}, {"result", states}}.dump());
      } else if (type == "subscribe_entities" || type == "call_service") {
        bool succeeds;
        {
          std::lock_guard lock(mutex);
          // Only service calls can be made to fail: with the setting false, "subscribe_entities"
          // still succeeds.
          succeeds = serviceSucceeds || type != "call_service";
        }
        Json result = {{"id", id}, {"type", "result"}, {"success", succeeds}, {"result", nullptr}};
        if (!succeeds) result["error"] = {{"code", "not_found"}, {"message", "Service not found."}};
        write(connection, result.dump());
      }
    }
    // Both ways out of the loop end here, so later broadcasts skip this connection.
    std::erase(open, connection);
  }
};

FakeHomeAssistant::FakeHomeAssistant(std::string token) : impl_(std::make_shared<Impl>()) {
  impl_->token = std::move(token);
  // Spawned before the thread starts, since run() returns at once when the context has no work.
  asio::co_spawn(impl_->io, impl_->acceptLoop(), asio::detached);
  impl_->thread = std::thread([impl = impl_] { impl->io.run(); });
}

FakeHomeAssistant::~FakeHomeAssistant() {
  // Makes run() return without waiting for open connections; otherwise the pending accept would
  // keep the join below blocked.
  impl_->io.stop();
  impl_->thread.join();
}

uint16_t FakeHomeAssistant::port() const {
  return impl_->acceptor.local_endpoint().port();
}

std::string FakeHomeAssistant::url() const {
  return "http://127.0.0.1:" + std::to_string(port());
}

void FakeHomeAssistant::setStates(nlohmann::json states) {
  std::lock_guard lock(impl_->mutex);
  impl_->states = std::move(states);
}

void FakeHomeAssistant::setServiceSucceeds(bool succeeds) {
  std::lock_guard lock(impl_->mutex);
  impl_->serviceSucceeds = succeeds;
}

void FakeHomeAssistant::setSilent(bool silent) {
  std::lock_guard lock(impl_->mutex);
  impl_->silent = silent;
}

void FakeHomeAssistant::sendToAll(const nlohmann::json& message) {
  // Serialized once on the caller's thread, then queued on the io thread. The silent setting does
  // not hold these messages back.
  asio::post(impl_->io, [impl = impl_, text = message.dump()] {
    for (auto& connection : impl->open) impl->write(connection, text);
  });
}

void FakeHomeAssistant::dropAll() {
  asio::post(impl_->io, [impl = impl_] {
    // Closing the socket makes the pending read fail, and serve() then removes the connection from
    // the list. That happens in a later handler, so the list does not change during this loop.
    for (auto& connection : impl->open) beast::get_lowest_layer(connection->ws).close();
  });
}

std::vector<FakeHomeAssistant::Received> FakeHomeAssistant::received() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->log;
}

std::vector<FakeHomeAssistant::Received> FakeHomeAssistant::receivedOfType(
    const std::string& type) const {
  std::vector<Received> found;
  // Works on a copy of the log, so the lock is not held while filtering.
  for (auto& entry : received()) {
    if (entry.message.is_object() && entry.message.value("type", "") == type) {
      found.push_back(entry);
    }
  }
  return found;
}

int FakeHomeAssistant::connections() const {
  std::lock_guard lock(impl_->mutex);
  // A running total that does not go down when connections end, which lets a caller notice
  // reconnects.
  return impl_->accepted;
}

}  // namespace tavlo::testing
