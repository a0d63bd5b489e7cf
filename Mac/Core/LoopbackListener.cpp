#include "Mac/Core/LoopbackListener.h"

#include <fcntl.h>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/socket_base.hpp>

namespace tavlo {
namespace {

namespace asio = boost::asio;
using error_code = boost::system::error_code;

void closeOnExec(int fd) {
  ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC);
}

}  // namespace

std::shared_ptr<LoopbackListener> LoopbackListener::make(asio::any_io_executor executor,
                                                         Options options, Events events) {
  return std::shared_ptr<LoopbackListener>(
      new LoopbackListener(std::move(executor), std::move(options), std::move(events)));
}

LoopbackListener::LoopbackListener(asio::any_io_executor executor, Options options, Events events)
    : executor_(executor),
      options_(std::move(options)),
      events_(std::move(events)),
      retryTimer_(executor) {}

void LoopbackListener::start() {
  if (acceptor_ || retryDue_) return;
  tcp::acceptor acceptor(executor_);
  error_code error;
  acceptor.open(tcp::v4(), error);
  if (error) {
    if (events_.failed) events_.failed(error, Stage::open, false);
    return;
  }
  closeOnExec(acceptor.native_handle());
  acceptor.set_option(asio::socket_base::reuse_address(true), error);
  if (!error) acceptor.bind({asio::ip::address_v4::loopback(), options_.port}, error);
  if (!error) acceptor.listen(asio::socket_base::max_listen_connections, error);
  acceptor_.emplace(std::move(acceptor));
  if (error) {
    fail(error, Stage::bind, options_.retryBind);
    return;
  }
  port_ = acceptor_->local_endpoint(error).port();
  if (events_.listening) events_.listening(port_);
  accept();
}

void LoopbackListener::stop() {
  retryDue_ = false;
  retryTimer_.cancel();
  port_ = 0;
  if (!acceptor_) return;
  error_code ignored;
  acceptor_->close(ignored);
  acceptor_.reset();
}

void LoopbackListener::fail(const error_code& error, Stage stage, bool retry) {
  error_code ignored;
  acceptor_->close(ignored);
  acceptor_.reset();
  port_ = 0;
  if (events_.failed) events_.failed(error, stage, retry);
  if (!retry) return;
  retryDue_ = true;
  retryTimer_.expires_after(options_.retryDelay);
  retryTimer_.async_wait([weak = weak_from_this()](const error_code& waited) {
    auto self = weak.lock();
    if (!self || waited || !self->retryDue_) return;
    self->retryDue_ = false;
    self->start();
  });
}

void LoopbackListener::accept() {
  auto executor = options_.connectionExecutor ? options_.connectionExecutor() : executor_;
  acceptor_->async_accept(
      executor, asio::bind_executor(executor_, [weak = weak_from_this()](const error_code& error,
                                                                         tcp::socket socket) {
        auto self = weak.lock();
        if (!self || !self->acceptor_ || error == asio::error::operation_aborted) return;
        if (error) {
          self->fail(error, Stage::accept, true);
          return;
        }
        closeOnExec(socket.native_handle());
        // A small write goes out at once: with Nagle's algorithm it would wait for the peer to
        // acknowledge the one before, and a peer that has nothing to send back delays that
        // acknowledgement by some 40 ms (terminal output written in two pieces reached the
        // phone that late).
        boost::system::error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        if (self->events_.accepted) self->events_.accepted(std::move(socket));
        if (self->acceptor_) self->accept();
      }));
}

}  // namespace tavlo
