#include "Mac/Core/FrameConnection.h"

#include <deque>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace tavlo {

namespace asio = boost::asio;
using error_code = boost::system::error_code;

namespace {

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

}  // namespace

// What the connection and its coroutines share; everything in it is touched on the strand only.
struct FrameConnection::State : std::enable_shared_from_this<FrameConnection::State> {
  State(Strand strand, tcp::socket socket, Options options)
      : strand(std::move(strand)),
        socket(std::move(socket)),
        options(options),
        reader(options.maxPayload),
        readBuffer(options.readSize),
        linger(this->strand) {}

  // The reader: whole frames to the owner until the peer hangs up or the socket is closed.
  static asio::awaitable<void> read(std::shared_ptr<State> self) {
    for (;;) {
      auto [error, size] =
          co_await self->socket.async_read_some(asio::buffer(self->readBuffer), kAwait);
      if (!self->closed && size > 0) {
        self->reader.append(std::string_view(self->readBuffer.data(), size));
        self->parse();
      }
      if (!error) {
        // After a close that waits for the queue, reading goes on only to see the peer hang up.
        if (self->socket.is_open()) continue;
        co_return;
      }
      self->peerEnded = true;
      if (!self->closed)
        self->end(End::peerClosed);
      else if (!self->writing)
        self->release();
      co_return;
    }
  }

  void parse() {
    Frame frame;
    while (!closed && !ended) {
      switch (reader.next(frame)) {
        case FrameReader::Status::kNeedMore:
          return;
        case FrameReader::Status::kTooLarge:
          end(End::frameTooLarge);
          return;
        case FrameReader::Status::kFrame:
          if (events.frame) events.frame(frame);
          break;
      }
    }
  }

  void end(End why) {
    if (closed || ended) return;
    ended = true;
    if (events.ended) events.ended(why);
  }

  void send(std::string frame) {
    if (closed) return;
    queuedBytes += frame.size();
    queue.push_back(std::move(frame));
    if (writerRunning) return;
    writerRunning = true;
    // Spawned on the strand from the strand, the writer starts before this returns: the write is
    // made on the thread that queued the frame.
    asio::co_spawn(strand, write(shared_from_this()), asio::detached);
  }

  // The writer, while there is something to write: up to `framesPerWrite` queued frames in each
  // gathered write, in order.
  static asio::awaitable<void> write(std::shared_ptr<State> self) {
    while (!self->queue.empty()) {
      std::vector<asio::const_buffer> buffers;
      for (std::size_t i = 0; i < self->queue.size() && i < self->options.framesPerWrite; ++i)
        buffers.push_back(asio::buffer(self->queue[i]));
      self->writing = true;
      auto [error, size] = co_await asio::async_write(self->socket, buffers, kAwait);
      self->writing = false;
      std::size_t bytes = 0;
      for (std::size_t i = 0; i < buffers.size(); ++i) {
        bytes += self->queue.front().size();
        self->queue.pop_front();
      }
      self->queuedBytes -= bytes;
      if (!self->closed && self->events.written) self->events.written(bytes);
      if (error || !self->socket.is_open()) {
        self->queue.clear();
        self->queuedBytes = 0;
        self->peerEnded = true;
        self->writerRunning = false;
        if (self->closed || self->ended)
          self->release();
        else
          self->end(End::writeFailed);
        co_return;
      }
      // The drained callback may queue more: the loop writes it next.
      self->checkDrained();
    }
    self->writerRunning = false;
    if (self->closed) self->endStream();
  }

  void whenDrained(std::size_t threshold, std::function<void()> callback) {
    if (closed) return;
    drainThreshold = threshold;
    drained = std::move(callback);
    if (!writing) asio::post(strand, [self = shared_from_this()] { self->checkDrained(); });
  }

  void checkDrained() {
    if (!drained || queuedBytes > drainThreshold) return;
    std::exchange(drained, nullptr)();
  }

  void closeAfterWrites() {
    if (closed) return;
    closed = true;
    drained = nullptr;
    linger.expires_after(options.linger);
    asio::co_spawn(strand, lingerThenRelease(shared_from_this()), asio::detached);
    if (!writing) endStream();
  }

  static asio::awaitable<void> lingerThenRelease(std::shared_ptr<State> self) {
    auto [error] = co_await self->linger.async_wait(kAwait);
    if (!error) self->release();
  }

  void closeNow() {
    closed = true;
    drained = nullptr;
    error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    release();
  }

  // Everything queued is out: the peer is told the stream ends.
  void endStream() {
    error_code ignored;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
    if (peerEnded) release();
  }

  void release() {
    linger.cancel();
    if (!socket.is_open()) return;
    error_code ignored;
    socket.close(ignored);
    // The events may hold the owner, which holds this connection: they go once the handlers that
    // are running now have returned.
    asio::post(strand, [self = shared_from_this()] { self->events = {}; });
  }

  Strand strand;
  tcp::socket socket;
  const Options options;
  Events events;
  FrameReader reader;
  std::vector<char> readBuffer;
  // A deque keeps queued frames in place while a write of them runs.
  std::deque<std::string> queue;
  std::size_t queuedBytes = 0;
  std::size_t drainThreshold = 0;
  std::function<void()> drained;
  asio::steady_timer linger;
  // A writer is on its way; `writing` while one of its writes runs.
  bool writerRunning = false;
  bool writing = false;
  bool closed = false;
  bool ended = false;
  bool peerEnded = false;
};

std::shared_ptr<FrameConnection> FrameConnection::make(Strand strand, tcp::socket socket,
                                                       Options options) {
  auto state = std::make_shared<State>(strand, std::move(socket), options);
  return std::shared_ptr<FrameConnection>(new FrameConnection(std::move(state)));
}

FrameConnection::FrameConnection(std::shared_ptr<State> state) : state_(std::move(state)) {}

FrameConnection::~FrameConnection() {
  asio::dispatch(state_->strand, [state = state_] {
    if (!state->closed) state->closeNow();
  });
}

void FrameConnection::start(Events events) {
  state_->events = std::move(events);
  asio::co_spawn(state_->strand, State::read(state_), asio::detached);
}

void FrameConnection::setMaxPayload(std::size_t maxPayload) {
  state_->reader.set_max_payload(maxPayload);
}

void FrameConnection::send(std::string frame) {
  state_->send(std::move(frame));
}

void FrameConnection::post(std::string frame) {
  asio::post(state_->strand, [state = state_, frame = std::move(frame)]() mutable {
    state->send(std::move(frame));
  });
}

std::size_t FrameConnection::queuedBytes() const {
  return state_->queuedBytes;
}

void FrameConnection::whenDrained(std::size_t threshold, std::function<void()> drained) {
  state_->whenDrained(threshold, std::move(drained));
}

bool FrameConnection::isClosed() const {
  return state_->closed;
}

void FrameConnection::closeAfterWrites() {
  state_->closeAfterWrites();
}

void FrameConnection::closeNow() {
  state_->closeNow();
}

}  // namespace tavlo
