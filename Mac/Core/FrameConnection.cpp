#include "Mac/Core/FrameConnection.h"

#include <string_view>
#include <utility>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

namespace tavlo {

namespace asio = boost::asio;

std::shared_ptr<FrameConnection> FrameConnection::make(Strand strand, tcp::socket socket,
                                                       Options options) {
  return std::shared_ptr<FrameConnection>(
      new FrameConnection(std::move(strand), std::move(socket), options));
}

FrameConnection::FrameConnection(Strand strand, tcp::socket socket, Options options)
    : strand_(std::move(strand)),
      socket_(std::move(socket)),
      options_(options),
      reader_(options.maxPayload),
      readBuffer_(options.readSize),
      linger_(strand_) {}

void FrameConnection::start(Events events) {
  events_ = std::move(events);
  receive();
}

void FrameConnection::setMaxPayload(std::size_t maxPayload) {
  reader_.set_max_payload(maxPayload);
}

void FrameConnection::receive() {
  socket_.async_read_some(
      asio::buffer(readBuffer_),
      asio::bind_executor(strand_,
                          [self = shared_from_this()](boost::system::error_code ec, std::size_t n) {
                            if (!self->closed_ && n > 0) {
                              self->reader_.append(std::string_view(self->readBuffer_.data(), n));
                              self->parse();
                            }
                            if (!ec) {
                              // After a close that waits for the queue, reading goes on only to see
                              // the peer hang up.
                              if (self->socket_.is_open()) self->receive();
                              return;
                            }
                            self->peerEnded_ = true;
                            if (!self->closed_)
                              self->end(End::peerClosed);
                            else if (!self->writing_)
                              self->release();
                          }));
}

void FrameConnection::parse() {
  Frame frame;
  while (!closed_ && !ended_) {
    switch (reader_.next(frame)) {
      case FrameReader::Status::kNeedMore:
        return;
      case FrameReader::Status::kTooLarge:
        end(End::frameTooLarge);
        return;
      case FrameReader::Status::kFrame:
        if (events_.frame) events_.frame(frame);
        break;
    }
  }
}

void FrameConnection::end(End why) {
  if (closed_ || ended_) return;
  ended_ = true;
  if (events_.ended) events_.ended(why);
}

void FrameConnection::send(std::string frame) {
  if (closed_) return;
  queuedBytes_ += frame.size();
  queue_.push_back(std::move(frame));
  if (!writing_) writeQueued();
}

void FrameConnection::post(std::string frame) {
  asio::post(strand_, [self = shared_from_this(), frame = std::move(frame)]() mutable {
    self->send(std::move(frame));
  });
}

void FrameConnection::writeQueued() {
  std::vector<asio::const_buffer> buffers;
  for (std::size_t i = 0; i < queue_.size() && i < options_.framesPerWrite; ++i)
    buffers.push_back(asio::buffer(queue_[i]));
  writing_ = true;
  asio::async_write(
      socket_, buffers,
      asio::bind_executor(strand_, [self = shared_from_this(), count = buffers.size()](
                                       boost::system::error_code ec, std::size_t) {
        self->writing_ = false;
        std::size_t bytes = 0;
        for (std::size_t i = 0; i < count; ++i) {
          bytes += self->queue_.front().size();
          self->queue_.pop_front();
        }
        self->queuedBytes_ -= bytes;
        if (!self->closed_ && self->events_.written) self->events_.written(bytes);
        if (ec || !self->socket_.is_open()) {
          self->queue_.clear();
          self->queuedBytes_ = 0;
          self->peerEnded_ = true;
          if (self->closed_ || self->ended_)
            self->release();
          else
            self->end(End::writeFailed);
          return;
        }
        self->checkDrained();
        // The drained callback may have queued a frame and started its write already.
        if (self->writing_) return;
        if (!self->queue_.empty())
          self->writeQueued();
        else if (self->closed_)
          self->endStream();
      }));
}

void FrameConnection::whenDrained(std::size_t threshold, std::function<void()> drained) {
  if (closed_) return;
  drainThreshold_ = threshold;
  drained_ = std::move(drained);
  if (!writing_) asio::post(strand_, [self = shared_from_this()] { self->checkDrained(); });
}

void FrameConnection::checkDrained() {
  if (!drained_ || queuedBytes_ > drainThreshold_) return;
  std::exchange(drained_, nullptr)();
}

void FrameConnection::closeAfterWrites() {
  if (closed_) return;
  closed_ = true;
  drained_ = nullptr;
  linger_.expires_after(options_.linger);
  linger_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
    if (!ec) self->release();
  });
  if (!writing_) endStream();
}

void FrameConnection::closeNow() {
  closed_ = true;
  drained_ = nullptr;
  boost::system::error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_both, ignored);
  release();
}

void FrameConnection::endStream() {
  boost::system::error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_send, ignored);
  if (peerEnded_) release();
}

void FrameConnection::release() {
  linger_.cancel();
  if (!socket_.is_open()) return;
  boost::system::error_code ignored;
  socket_.close(ignored);
  // The events may hold the owner, which holds this connection: they go once the handlers that
  // are running now have returned.
  asio::post(strand_, [self = shared_from_this()] { self->events_ = {}; });
}

}  // namespace tavlo
