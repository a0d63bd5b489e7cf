#include "daemon/src/app_link/spares.h"

#include <sys/socket.h>

#include <cerrno>
#include <tuple>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "daemon/src/http/watchdog.h"

namespace tavlod::app_link {
namespace {

// Whether the app has neither closed `socket` nor written to it: a spare the app has closed but
// whose end the watch has not yet seen must not carry a request the app could not answer.
bool still_open(AppSocket& socket) {
  char byte;
  ssize_t got = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

void close(AppSocket& socket) {
  boost::system::error_code ignored;
  socket.close(ignored);
}

}  // namespace

asio::awaitable<boost::system::error_code> connect_to_app(AppSocket& socket,
                                                          asio::ip::tcp::endpoint endpoint,
                                                          const Connector& connect) {
  boost::system::error_code ec;
  if (connect) {
    ec = co_await connect(socket, endpoint);
  } else {
    std::tie(ec) = co_await socket.async_connect(endpoint, asio::as_tuple(asio::use_awaitable));
  }
  if (ec) co_return ec;
  boost::system::error_code ignored;
  // A request head and a small body go out as two writes; the second must not wait for the app's
  // acknowledgement of the first.
  socket.set_option(asio::ip::tcp::no_delay(true), ignored);
  co_return ec;
}

struct SpareConnections::Slot {
  explicit Slot(const asio::any_io_executor& executor) : idle(executor, [this] { drop(); }) {}
  ~Slot() { drop(); }

  // Closes the spare, opening or ready.
  void drop() {
    if (opening) close(*opening);
    opening.reset();
    if (ready) close(*ready);
    ready.reset();
    ++generation;
  }

  // The spare while its connection is being opened; the opening task holds it too.
  std::shared_ptr<AppSocket> opening;
  std::optional<AppSocket> ready;
  // Counts the spares this slot has held, so that a watch that ends late knows whether the
  // spare it watched is still the one here.
  uint64_t generation = 0;
  // The end of the spare's idle time; one timer, whatever the number of spares it has outlived.
  http::Watchdog idle;
};

SpareConnections::SpareConnections(asio::execution_context& context) : service(context) {}

SpareConnections::~SpareConnections() = default;

SpareConnections* SpareConnections::of(const asio::any_io_executor& executor) {
  if (!executor.target<asio::io_context::executor_type>()) return nullptr;
  return &asio::use_service<SpareConnections>(asio::query(executor, asio::execution::context));
}

std::optional<AppSocket> SpareConnections::take(uint16_t port) {
  auto found = slots_.find(port);
  if (found == slots_.end() || !found->second->ready) return std::nullopt;
  Slot& slot = *found->second;
  AppSocket socket = std::move(*slot.ready);
  slot.ready.reset();
  ++slot.generation;
  boost::system::error_code ignored;
  socket.cancel(ignored);  // ends its watch
  if (!still_open(socket)) {
    close(socket);
    return std::nullopt;
  }
  return socket;
}

void SpareConnections::refill(const asio::any_io_executor& executor, uint16_t port,
                              std::chrono::milliseconds idle, const Connector& connect) {
  auto& held = slots_[port];
  if (!held) held = std::make_unique<Slot>(executor);
  Slot& slot = *held;
  if (slot.opening || slot.ready) return;
  slot.opening = std::make_shared<AppSocket>(executor);
  slot.idle.expires_after(idle);
  asio::co_spawn(executor, open(slot, slot.opening, port, connect), asio::detached);
}

asio::awaitable<void> SpareConnections::open(Slot& slot, std::shared_ptr<AppSocket> socket,
                                             uint16_t port, Connector connect) {
  asio::ip::tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port);
  auto ec = co_await connect_to_app(*socket, endpoint, connect);
  // Dropped meanwhile: its idle time passed before the app accepted it.
  if (slot.opening != socket) co_return;
  slot.opening.reset();
  if (ec) co_return;
  slot.ready.emplace(std::move(*socket));
  ++slot.generation;
  watch(slot);
}

// The app never writes first, so a waiting spare turns readable only when the app closes it.
void SpareConnections::watch(Slot& slot) {
  slot.ready->async_wait(AppSocket::wait_read,
                         [&slot, generation = slot.generation](boost::system::error_code ec) {
                           if (ec == asio::error::operation_aborted) return;
                           if (slot.generation == generation) slot.drop();
                         });
}

void SpareConnections::shutdown() {
  slots_.clear();
}

}  // namespace tavlod::app_link
