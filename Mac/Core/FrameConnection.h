#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>

#include "common/frame.h"

namespace tavlo {

// One connection of the app's frame servers (the stream and terminal servers): reads whole frames
// off its socket and writes the frames its owner queues, in order, with gathered writes. What the
// frames mean, admission and pacing stay with the owner.
//
// Threads: lives on the strand it is made with. Every member is called there, but for `post`, which
// any thread may call. Every event is reported there, and none once the owner has closed the
// connection. The events are let go once the socket is closed, so they may hold the owner: the
// owner lives as long as its connection reads, writes or lingers.
//
// It runs as coroutines on the strand: one reads and hands over frames; one writes while frames are
// queued, started by the first of them on the thread that queued it, so a frame goes out on the
// thread that made it without a hop through the I/O context. Letting the last owner go closes the
// connection as `closeNow` does.
class FrameConnection {
 public:
  using Strand = boost::asio::strand<boost::asio::io_context::executor_type>;
  using tcp = boost::asio::ip::tcp;

  // Why a connection ended without its owner closing it.
  enum class End {
    peerClosed,     // the peer hung up, or reading failed
    frameTooLarge,  // a frame declared a payload over the cap; none of it was taken in
    writeFailed,    // the queue could not go out; what was left of it is dropped
  };

  struct Options {
    // A frame whose payload is longer ends the connection (`setMaxPayload` changes it).
    std::size_t maxPayload = 0;
    // Each read takes at most this much.
    std::size_t readSize = 65'536;
    // One gathered write takes at most this many frames off the queue.
    std::size_t framesPerWrite = 1;
    // How long `closeAfterWrites` waits for the queue to go out and the peer to hang up.
    std::chrono::milliseconds linger{5000};
  };

  struct Events {
    // One whole frame, in the order the peer sent them.
    std::function<void(Frame& frame)> frame;
    // The connection ended on its own; told once, and the owner closes it in answer (either way).
    // No frame is handed over after it.
    std::function<void(End why)> ended;
    // A write finished (also a failed one): the frames it carried, `bytes` in all, left the queue.
    std::function<void(std::size_t bytes)> written;
  };

  static std::shared_ptr<FrameConnection> make(Strand strand, tcp::socket socket, Options options);

  ~FrameConnection();
  FrameConnection(const FrameConnection&) = delete;
  FrameConnection& operator=(const FrameConnection&) = delete;

  // Starts reading and reporting `events`.
  void start(Events events);
  void setMaxPayload(std::size_t maxPayload);

  // Queues one encoded frame behind every frame queued before it; nothing once closed.
  void send(std::string frame);
  // `send` from any thread: the frame is queued on the strand, behind what was posted before it.
  void post(std::string frame);

  // The bytes of the frames queued and not yet written.
  std::size_t queuedBytes() const;
  // Runs `drained` once, when no more than `threshold` bytes are left queued: after the write
  // that brings the queue there, or at once (posted) when it is there already. Replaces an earlier
  // one; dropped on closing.
  void whenDrained(std::size_t threshold, std::function<void()> drained);

  bool isClosed() const;
  // Takes nothing more in or out, writes what is queued, then tells the peer the stream ends and
  // closes the socket once the peer has hung up too, or after `linger` at the latest.
  void closeAfterWrites();
  // Closes the socket at once; what is queued is dropped. Also ends a `closeAfterWrites` early.
  void closeNow();

  // The connection itself, shared with its coroutines (the implementation's).
  struct State;

 private:
  explicit FrameConnection(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace tavlo
