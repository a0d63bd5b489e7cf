/*
 * Drives a terminal session on the calling thread: nothing is read from the transport except while
 * a wait method runs. Each wait turns its timeout into one deadline and calls readSome() until its
 * condition holds. readSome() sorts whole frames, adding output to a text buffer and queueing the
 * rest, so waiting for one kind does not lose the other. Once the connection has ended, `ended_`
 * stays set and only what was already collected can be returned.
 */
#include "tests/phone/terminal_client.h"

#include "common/loopback.h"
#include "tests/phone/ws_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>
#include <thread>

namespace tavlo::phone {
namespace {

constexpr uint8_t kOutput = 32;

}  // namespace

Result<TerminalClient> TerminalClient::connect(uint16_t port, Duration timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // Every attempt uses a new socket, since one whose connect failed is not reliably reusable. Only
  // a refused connection is retried; other errors return at once. The deadline is checked after
  // the attempt, so a timeout of 0 still tries once.
  for (;;) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return system_error("socket", errno);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
      return TerminalClient(ByteTransport::tcp(fd));
    int error = errno;
    ::close(fd);
    if (error != ECONNREFUSED || std::chrono::steady_clock::now() >= deadline)
      return system_error("connect", error);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

TerminalClient TerminalClient::overWebSocket(std::unique_ptr<WsClient> socket) {
  return TerminalClient(ByteTransport::webSocket(std::move(socket)));
}

TerminalClient::TerminalClient(std::unique_ptr<ByteTransport> transport)
    : transport_(std::move(transport)) {}

TerminalClient::TerminalClient(TerminalClient&&) noexcept = default;
TerminalClient& TerminalClient::operator=(TerminalClient&&) noexcept = default;
TerminalClient::~TerminalClient() = default;

bool TerminalClient::sendBytes(std::string_view bytes) {
  return transport_->send(bytes);
}

bool TerminalClient::send(uint8_t type, std::string_view payload) {
  auto frame = encode_frame(type, payload);
  return frame && sendBytes(*frame);
}

bool TerminalClient::sendJSON(uint8_t type, const nlohmann::json& payload) {
  return send(type, payload.dump());
}

bool TerminalClient::authenticate(const std::string& code) {
  return sendBytes(loopback::hello_frame(code));
}

// True means that bytes arrived, not that a frame is complete, so callers must test their
// condition again. False covers both timeout and end; `ended_` tells them apart.
bool TerminalClient::readSome(std::chrono::steady_clock::time_point deadline) {
  if (ended_) return false;
  std::string bytes;
  switch (transport_->read(deadline, bytes)) {
    case ByteTransport::Read::kTimedOut:
      return false;
    case ByteTransport::Read::kEnded:
      ended_ = true;
      return false;
    case ByteTransport::Read::kBytes:
      break;
  }
  reader_.append(bytes);
  Frame frame;
  // One read can complete several frames or none; a partial frame waits in `reader_` for the next
  // read.
  while (reader_.next(frame) == FrameReader::Status::kFrame) {
    if (frame.type == kOutput) {
      // Counted even when the text is not kept; with keepOutput(false), waitForOutput() can match
      // only text stored earlier.
      outputBytes_ += frame.payload.size();
      if (keepOutput_) output_ += frame.payload;
    } else {
      frames_.push_back(std::move(frame));
    }
  }
  return true;
}

std::optional<Frame> TerminalClient::next(Duration timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // Queued frames are returned first, even after the server has closed the connection.
  while (frames_.empty()) {
    if (!readSome(deadline)) return std::nullopt;
  }
  Frame frame = std::move(frames_.front());
  frames_.pop_front();
  return frame;
}

// Frames of other types are taken off the queue and dropped, so a later next() will not see them.
std::optional<Frame> TerminalClient::nextOfType(uint8_t type, Duration timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<Duration>(deadline - std::chrono::steady_clock::now());
    // The remaining time shrinks with each skipped frame and is held at zero once the deadline
    // passes; frames already queued are still examined then.
    auto frame = next(std::max(left, Duration(0)));
    if (!frame || frame->type == type) return frame;
  }
}

bool TerminalClient::waitForOutput(std::string_view needle, Duration timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // The whole collected text is searched, so "done" is found even when it came as "do" and "ne". A
  // match is not consumed: without clearOutput(), waiting for the same text again succeeds at
  // once.
  while (output_.find(needle) == std::string::npos) {
    if (!readSome(deadline)) return false;
  }
  return true;
}

bool TerminalClient::waitForEnd(Duration timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!ended_) {
    // readSome() also fails on a timeout, so the flag decides whether the end was really seen.
    if (!readSome(deadline)) return ended_;
  }
  return true;
}

}  // namespace tavlo::phone
