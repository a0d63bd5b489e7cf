#include "Mac/Core/LoopbackListener.h"

#include <fcntl.h>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tavlo {

namespace asio = boost::asio;
using error_code = boost::system::error_code;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

void closeOnExec(int fd) {
  ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC);
}

}  // namespace

// What the listener and its coroutines share; touched on the executor only.
struct LoopbackListener::State : std::enable_shared_from_this<LoopbackListener::State> {
  State(asio::any_io_executor executor, Options options, Events events)
      : executor(executor),
        options(std::move(options)),
        events(std::move(events)),
        retryTimer(executor) {}

  void start() {
    if (acceptor || retryDue) return;
    tcp::acceptor opened(executor);
    error_code error;
    opened.open(tcp::v4(), error);
    if (error) {
      if (events.failed) events.failed(error, Stage::open, false);
      return;
    }
    closeOnExec(opened.native_handle());
    opened.set_option(asio::socket_base::reuse_address(true), error);
    if (!error) opened.bind({asio::ip::address_v4::loopback(), options.port}, error);
    if (!error) opened.listen(asio::socket_base::max_listen_connections, error);
    acceptor.emplace(std::move(opened));
    ++generation;
    if (error) {
      fail(error, Stage::bind, options.retryBind);
      return;
    }
    port = acceptor->local_endpoint(error).port();
    if (events.listening) events.listening(port);
    // The listener may have been stopped from inside `listening`.
    if (acceptor)
      asio::co_spawn(executor, acceptLoop(shared_from_this(), generation), asio::detached);
  }

  void stop() {
    retryDue = false;
    retryTimer.cancel();
    port = 0;
    if (!acceptor) return;
    error_code ignored;
    acceptor->close(ignored);
    acceptor.reset();
  }

  void fail(const error_code& error, Stage stage, bool retry) {
    error_code ignored;
    acceptor->close(ignored);
    acceptor.reset();
    port = 0;
    if (events.failed) events.failed(error, stage, retry);
    if (!retry) return;
    retryDue = true;
    retryTimer.expires_after(options.retryDelay);
    asio::co_spawn(executor, retryLater(shared_from_this()), asio::detached);
  }

  // Whether the acceptor the loop of `which` was started on is still the one open.
  bool current(unsigned which) const { return acceptor && generation == which; }

  static asio::awaitable<void> acceptLoop(std::shared_ptr<State> self, unsigned which) {
    for (;;) {
      auto socketExecutor =
          self->options.connectionExecutor ? self->options.connectionExecutor() : self->executor;
      auto [error, socket] = co_await self->acceptor->async_accept(socketExecutor, kAwait);
      // Stopped (or stopped and started again) while waiting: this loop is over.
      if (!self->current(which) || error == asio::error::operation_aborted) co_return;
      if (error) {
        self->fail(error, Stage::accept, true);
        co_return;
      }
      closeOnExec(socket.native_handle());
      // A small write goes out at once: with Nagle's algorithm it would wait for the peer to
      // acknowledge the one before, and a peer that has nothing to send back delays that
      // acknowledgement by some 40 ms (terminal output written in two pieces reached the
      // phone that late).
      error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      if (self->events.accepted) self->events.accepted(std::move(socket));
      if (!self->current(which)) co_return;
    }
  }

  static asio::awaitable<void> retryLater(std::shared_ptr<State> self) {
    auto [waited] = co_await self->retryTimer.async_wait(kAwait);
    if (waited || !self->retryDue) co_return;
    self->retryDue = false;
    self->start();
  }

  asio::any_io_executor executor;
  Options options;
  Events events;
  std::optional<tcp::acceptor> acceptor;
  // Counts the acceptors opened, so that a loop outliving its own never takes over the next.
  unsigned generation = 0;
  asio::steady_timer retryTimer;
  bool retryDue = false;
  uint16_t port = 0;
};

std::shared_ptr<LoopbackListener> LoopbackListener::make(asio::any_io_executor executor,
                                                         Options options, Events events) {
  auto state = std::make_shared<State>(executor, std::move(options), std::move(events));
  return std::shared_ptr<LoopbackListener>(new LoopbackListener(std::move(state)));
}

LoopbackListener::LoopbackListener(std::shared_ptr<State> state) : state_(std::move(state)) {}

LoopbackListener::~LoopbackListener() {
  // The coroutines hold the state; closing the acceptor and cancelling the retry ends them
  // without a word. (The events stay: one of them may be running.)
  asio::dispatch(state_->executor, [state = state_] { state->stop(); });
}

void LoopbackListener::start() {
  state_->start();
}

void LoopbackListener::stop() {
  state_->stop();
}

uint16_t LoopbackListener::port() const {
  return state_->port;
}

}  // namespace tavlo
