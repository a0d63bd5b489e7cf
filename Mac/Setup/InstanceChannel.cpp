/*
 * Passes argument lists between processes over a Unix stream socket, one connection for each
 * message. On the listening side a Qt notifier on the GUI thread accepts what is waiting and
 * checks the sender's user, a detached worker reads the bytes to their end, and the result is
 * posted back to the GUI thread for the callback. Workers hold the callback only weakly, so the
 * channel may be destroyed while messages are still under way. The sending side needs no Qt and
 * marks the end of a message by closing.
 */
#include "Mac/Setup/InstanceChannel.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>

#include <QSocketNotifier>

#include "Mac/Core/AppLog.h"
#include "Mac/Core/Runtime.h"
#include "common/files.h"

namespace tavlo {
namespace {

// A sender that stalls is dropped after this long, so it holds no worker for good.
constexpr int kReadLimitSeconds = 2;

Result<sockaddr_un> address(const std::string& path) {
  sockaddr_un out{};
  out.sun_family = AF_UNIX;
  // The path needs room for its closing NUL, which the copy below includes, so a path that exactly
  // fills the field is refused too.
  if (path.size() >= sizeof out.sun_path) return Error{"the socket path is too long: " + path};
  std::memcpy(out.sun_path, path.c_str(), path.size() + 1);
  return out;
}

// Reads one message from `fd` and closes it; nothing when it is too large, cut short or slow.
std::optional<std::vector<std::string>> readMessage(int fd) {
  // When the time runs out, `read` fails with EAGAIN and the message is dropped below like on any
  // other error.
  timeval limit{kReadLimitSeconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::string bytes;
  char buffer[4096];
  while (true) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0 && errno == EINTR) continue;
    // Checked before appending, so `bytes` never grows past the limit; the error test comes first
    // because a negative count must not be cast.
    if (n < 0 || bytes.size() + std::size_t(n) > InstanceChannel::kMessageLimit) {
      ::close(fd);
      return std::nullopt;
    }
    bytes.append(buffer, std::size_t(n));
  }
  ::close(fd);
  // Each argument ends in NUL, so any other last byte means the message was cut short. No bytes at
  // all is a valid message without arguments.
  if (!bytes.empty() && bytes.back() != '\0') return std::nullopt;
  std::vector<std::string> arguments;
  // "ab\0c\0" gives "ab" (0 to 2), then "c" (3 to 4), and stops at 5. The check above guarantees
  // that a NUL is found each time.
  for (std::size_t at = 0; at < bytes.size();) {
    auto end = bytes.find('\0', at);
    arguments.push_back(bytes.substr(at, end - at));
    at = end + 1;
  }
  return arguments;
}

}  // namespace

std::string InstanceChannel::defaultPath() {
  return join_path(app_support_dir(), ".app.sock");
}

Result<std::unique_ptr<InstanceChannel>> InstanceChannel::listen(const std::string& path,
                                                                 OnMessage onMessage) {
  auto where = address(path);
  if (!where) return where.error();
  auto slash = path.rfind('/');
  if (slash != std::string::npos) (void)make_dirs(path.substr(0, slash), 0700);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return system_error("couldn't make the socket " + path, errno);
  // Only the lock's holder listens, so a socket found here is a dead copy's.
  ::unlink(path.c_str());
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&where.value()), sizeof(sockaddr_un)) != 0 ||
      ::listen(fd, 8) != 0) {
    // Saved first, as `close` may overwrite errno.
    int error = errno;
    ::close(fd);
    return system_error("couldn't listen at " + path, error);
  }
  ::chmod(path.c_str(), 0600);
  return std::unique_ptr<InstanceChannel>(new InstanceChannel(fd, path, std::move(onMessage)));
}

InstanceChannel::InstanceChannel(int fd, std::string path, OnMessage onMessage)
    : fd_(fd),
      path_(std::move(path)),
      onMessage_(std::make_shared<OnMessage>(std::move(onMessage))),
      notifier_(std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read)) {
  QObject::connect(notifier_.get(), &QSocketNotifier::activated, [this] { acceptPending(); });
}

InstanceChannel::~InstanceChannel() {
  // The notifier goes before the descriptor is closed, so Qt never watches a closed or reused
  // number.
  notifier_.reset();
  ::close(fd_);
  ::unlink(path_.c_str());
}

void InstanceChannel::acceptPending() {
  while (true) {
    // The listening socket doesn't block, so this fails once nobody is waiting and ends the loop.
    // The accepted connection does block, which the worker's timed reads rely on.
    int connection = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) return;
    ucred peer{};
    socklen_t length = sizeof peer;
    if (::getsockopt(connection, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 ||
        peer.uid != ::geteuid()) {
      ::close(connection);
      continue;
    }
    // Read off the GUI thread: a sender may be slow.
    Runtime::detached([connection, weak = std::weak_ptr<OnMessage>(onMessage_)] {
      auto message = readMessage(connection);
      if (!message) {
        log("another Tavlo sent a message that could not be read");
        return;
      }
      Runtime::onMain([weak, message = std::move(*message)]() mutable {
        // Once the channel is gone the lock gives null and the message is dropped.
        if (auto onMessage = weak.lock()) (*onMessage)(std::move(message));
      });
    });
  }
}

Result<void> InstanceChannel::send(const std::string& path,
                                   const std::vector<std::string>& arguments) {
  auto where = address(path);
  if (!where) return where.error();
  std::string bytes;
  for (const auto& argument : arguments) {
    // A NUL inside an argument would split it in two for the reader, so such an argument is left
    // out.
    if (argument.find('\0') != std::string::npos) continue;
    bytes += argument;
    bytes += '\0';
  }
  if (bytes.size() > kMessageLimit) return Error{"the arguments are too long to hand over"};
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return system_error("couldn't make a socket", errno);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&where.value()), sizeof(sockaddr_un)) != 0) {
    int error = errno;
    ::close(fd);
    return system_error("no running Tavlo listens at " + path, error);
  }
  for (std::size_t sent = 0; sent < bytes.size();) {
    // With MSG_NOSIGNAL a reader that has gone gives an error here instead of a SIGPIPE that ends
    // the process. A partial send continues from `sent`.
    ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int error = errno;
      ::close(fd);
      return system_error("couldn't hand the arguments over", error);
    }
    sent += std::size_t(n);
  }
  ::close(fd);
  return {};
}

}  // namespace tavlo
