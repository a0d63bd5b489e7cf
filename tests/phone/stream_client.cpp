/*
 * Receives frames on a background thread and keeps them all, while callers send and wait from
 * other threads. readLoop() appends each frame to `frames_` and signals `changed_`, on which
 * next() and waitClosed() wait. `mutex_` guards the frames and the flags; `sendMutex_` separately
 * serialises writes, so a slow send does not hold up a caller looking at received frames. The
 * destructor stops the reader and joins it before the transport goes away.
 */
#include "tests/phone/stream_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>

#include <nlohmann/json.hpp>

#include "tests/phone/ws_client.h"

namespace tavlo::phone {
namespace {

// The app's frames (video included) stay far below this; the cap only guards the test process.
constexpr std::size_t kMaxFrame = 64 << 20;
constexpr uint8_t kProbe = 9;
constexpr uint8_t kProbeEcho = 16;

}  // namespace

Result<std::unique_ptr<StreamClient>> StreamClient::connect(uint16_t port, Options options) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return system_error("socket", errno);
  // Set before connecting, since TCP settles its window scaling during the handshake.
  if (options.receiveBuffer > 0)
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &options.receiveBuffer, sizeof options.receiveBuffer);
  // Turns off Nagle's algorithm, so small pieces go out at once instead of being held back and
  // merged.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    // close() may overwrite errno, so it is saved first.
    int error = errno;
    ::close(fd);
    return system_error("connect", error);
  }
  return std::unique_ptr<StreamClient>(new StreamClient(ByteTransport::tcp(fd), options));
}

std::unique_ptr<StreamClient> StreamClient::over(std::unique_ptr<WsClient> socket,
                                                 Options options) {
  return std::unique_ptr<StreamClient>(
      new StreamClient(ByteTransport::webSocket(std::move(socket)), options));
}

std::unique_ptr<StreamClient> StreamClient::over(std::unique_ptr<WsClient> socket) {
  return over(std::move(socket), Options{});
}

StreamClient::StreamClient(std::unique_ptr<ByteTransport> transport, Options options)
    : transport_(std::move(transport)), answerProbes_(options.answerProbes) {
  // Started in the constructor's body, when all members the loop uses are initialised.
  reader_ = std::thread([this] { readLoop(); });
}

StreamClient::~StreamClient() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    // Unpausing and notifying wake a reader that waits in the pause; one that is reading sees
    // `stopping_` after its current read, which waits about 20 ms at most.
    paused_ = false;
  }
  changed_.notify_all();
  reader_.join();
}

bool StreamClient::sendRaw(std::string_view bytes) {
  std::lock_guard lock(sendMutex_);
  return transport_->send(bytes);
}

// The send lock is held through the wait, so that no other send, such as a probe echo from the
// reader thread, can slip in behind the piece.
bool StreamClient::sendPiece(std::string_view bytes) {
  std::lock_guard lock(sendMutex_);
  return transport_->send(bytes) && transport_->waitTaken();
}

bool StreamClient::send(uint8_t type, std::string_view payload) {
  auto frame = encode_frame(type, payload);
  return frame && sendRaw(*frame);
}

bool StreamClient::sendJson(uint8_t type, const nlohmann::json& payload) {
  return send(type, payload.dump());
}

bool StreamClient::authenticate(const std::string& code) {
  return sendJson(20, {{"code", code}});
}

// Frames stay in `frames_`; `taken_` counts how many of a type were handed out. With arrivals of
// types 16, 5, 16 and taken_[16] at 1, the scan skips the first 16 and returns the third frame.
// Looking and counting happen under one lock, so two waiting threads never get the same frame.
std::optional<Frame> StreamClient::next(uint8_t type, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  std::optional<Frame> found;
  changed_.wait_for(lock, timeout, [&] {
    std::size_t seen = 0;
    for (const Frame& frame : frames_) {
      if (frame.type != type) continue;
      if (seen++ == taken_[type]) {
        found = frame;
        return true;
      }
    }
    // Checked after the scan, so frames that came before the end can still be fetched afterwards.
    return closed_;
  });
  if (found) ++taken_[type];
  return found;
}

std::vector<Frame> StreamClient::received() const {
  std::lock_guard lock(mutex_);
  return frames_;
}

std::size_t StreamClient::count(uint8_t type) const {
  std::lock_guard lock(mutex_);
  std::size_t n = 0;
  for (const Frame& frame : frames_) n += frame.type == type;
  return n;
}

bool StreamClient::waitClosed(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return closed_; });
}

bool StreamClient::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

// A read already under way still finishes, so frames may be recorded shortly after pausing.
void StreamClient::pauseReading(bool paused) {
  {
    std::lock_guard lock(mutex_);
    paused_ = paused;
  }
  changed_.notify_all();
}

void StreamClient::answerProbes(bool on) {
  std::lock_guard lock(mutex_);
  answerProbes_ = on;
}

void StreamClient::readLoop() {
  FrameReader reader(kMaxFrame);
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return !paused_ || stopping_; });
      if (stopping_) return;
    }
    // Wake now and then to see whether reading was paused meanwhile.
    std::string bytes;
    auto read =
        transport_->read(std::chrono::steady_clock::now() + std::chrono::milliseconds(20), bytes);
    if (read == ByteTransport::Read::kTimedOut) continue;
    if (read == ByteTransport::Read::kEnded) break;
    reader.append(bytes);
    Frame frame;
    bool tooLarge = false;
    for (;;) {
      auto status = reader.next(frame);
      if (status == FrameReader::Status::kNeedMore) break;
      // Nothing after an oversized frame is read; the loop ends and waiters see the connection as
      // closed.
      if (status == FrameReader::Status::kTooLarge) {
        tooLarge = true;
        break;
      }
      bool echo = false;
      {
        std::lock_guard lock(mutex_);
        frames_.push_back(frame);
        // Only a probe with exactly 8 payload bytes is echoed; others are just recorded.
        echo = answerProbes_ && frame.type == kProbe && frame.payload.size() == 8;
      }
      changed_.notify_all();
      // Sent after `mutex_` is released, because a blocked send would otherwise stall all callers
      // of next() and received().
      if (echo) send(kProbeEcho, frame.payload);
    }
    if (tooLarge) break;
  }
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  changed_.notify_all();
}

}  // namespace tavlo::phone
