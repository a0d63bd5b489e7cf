/*
 * Talks WebSocket over a unix-domain socket with Boost.Beast and Asio. Control runs from start()
 * through the ownership checks and the upgrade into a read loop that hands messages to onMessage,
 * while outgoing messages wait in a queue that each finished write continues. Failures, a peer's
 * close frame and close() meet in end(), which marks the socket closed and reports through
 * onClose. The flags and the queue have no lock, so calls and completions must share one serial
 * executor.
 */
#include "Mac/Terminal/Backends/UnixWebSocket.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <deque>

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "Mac/Core/AppLog.h"
#include "common/encoding.h"

namespace tavlo {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using Local = asio::local::stream_protocol;

// Vaz's server names no host; this is the Host header it expects.
constexpr const char* kHost = "vaz";

class Socket : public UnixWebSocket {
 public:
  Socket(asio::any_io_executor executor, std::string socketPath, std::string path,
         std::string subprotocol)
      : socketPath_(std::move(socketPath)),
        path_(std::move(path)),
        subprotocol_(std::move(subprotocol)),
        ws_(Local::socket(executor)),
        linger_(executor) {
    ws_.read_message_max(kMessageLimit);
    // Keeps each outgoing message in one frame instead of letting Beast split it.
    ws_.auto_fragment(false);
    ws_.set_option(websocket::stream_base::decorator(
        [subprotocol = subprotocol_](websocket::request_type& request) {
          request.set(http::field::sec_websocket_protocol, subprotocol);
        }));
  }

  void start() override {
    if (!ownedByUs()) {
      log("vaz: " + socketPath_ + " is not a socket of this user's; not connecting to it");
      // Reported from the queue, as every other end is, never inside start().
      asio::post(ws_.get_executor(), [self = shared()] { self->end(false); });
      return;
    }
    // Holding only a weak pointer lets the owner drop the socket while it connects; closed_ is
    // tested as well, since close() may have ended a socket that still lives.
    beast::get_lowest_layer(ws_).async_connect(Local::endpoint(socketPath_),
                                               [weak = weak()](beast::error_code ec) {
                                                 auto self = weak.lock();
                                                 if (!self || self->closed_) return;
                                                 if (ec) return self->end(false);
                                                 if (!self->peerIsUs()) {
                                                   log("vaz: the process on " + self->socketPath_ +
                                                       " runs as another user; not talking to it");
                                                   return self->end(false);
                                                 }
                                                 self->handshake();
                                               });
  }

  void sendText(std::string text) override { queue(true, std::move(text)); }
  void sendData(std::string bytes) override { queue(false, std::move(bytes)); }

  void close() override {
    if (closed_) return;
    closing_ = true;
    // Before the upgrade there is no close frame to send, and during a write the frame has to
    // wait: closing_ makes that write's completion send it. In both cases end(true) still reports
    // at once.
    if (open_ && !writing_) closeFrame();
    end(true);
  }

  bool closed() const override { return closed_; }

 private:
  struct Outgoing {
    bool text;
    std::string bytes;
  };

  std::shared_ptr<Socket> shared() { return std::static_pointer_cast<Socket>(shared_from_this()); }
  std::weak_ptr<Socket> weak() { return shared(); }

  // lstat does not follow links, so a symbolic link fails the socket test even when it points to a
  // socket of this user. A missing file fails too.
  bool ownedByUs() const {
    struct stat info {};
    return ::lstat(socketPath_.c_str(), &info) == 0 && S_ISSOCK(info.st_mode) &&
           info.st_uid == ::geteuid();
  }

  // The file's owner does not tell which process answered, so the connected descriptor is asked
  // for its peer's user. A failed query counts as another user.
  bool peerIsUs() {
    ucred peer{};
    socklen_t size = sizeof peer;
    int fd = beast::get_lowest_layer(ws_).native_handle();
    return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && peer.uid == ::geteuid();
  }

  void handshake() {
    ws_.async_handshake(response_, kHost, path_, [weak = weak()](beast::error_code ec) {
      auto self = weak.lock();
      if (!self || self->closed_) return;
      if (ec) {
        if (self->response_.result_int() != 0)
          log("vaz: websocket " + self->path_ + " refused: HTTP/" +
              std::to_string(self->response_.version() / 10) + "." +
              std::to_string(self->response_.version() % 10) + " " +
              std::to_string(self->response_.result_int()) + " " +
              std::string(self->response_.reason()));
        return self->end(false);
      }
      self->open_ = true;
      // From now on a closing handshake, ours, the peer's or one after a protocol error, may
      // take no longer than the linger; the opening one had no limit.
      websocket::stream_base::timeout limits{};
      limits.handshake_timeout = kCloseLinger;
      limits.idle_timeout = websocket::stream_base::none();
      limits.keep_alive_pings = false;
      self->ws_.set_option(limits);
      // A close frame from the peer ends the socket at once; Beast echoes it with its code.
      self->ws_.control_callback(
          [weak = std::weak_ptr<Socket>(self)](websocket::frame_type kind, beast::string_view) {
            // end(true) starts the linger rather than cutting the transport, because Beast has yet
            // to write its echo when this callback runs.
            auto socket = weak.lock();
            if (socket && kind == websocket::frame_type::close) socket->end(true);
          });
      self->read();
      self->onOpen();
      if (!self->closed_) self->writeNext();
    });
  }

  void read() {
    ws_.async_read(incoming_, [weak = weak()](beast::error_code ec, std::size_t) {
      auto self = weak.lock();
      if (!self || self->closed_) return;
      if (ec) return self->end(ec == websocket::error::closed);
      // The message is copied out and the buffer emptied first, as the next read appends to
      // whatever incoming_ still holds. got_text() describes the message just read, so it is asked
      // before read() starts again.
      std::string bytes = beast::buffers_to_string(self->incoming_.data());
      self->incoming_.consume(self->incoming_.size());
      if (self->ws_.got_text())
        self->onMessage(Text{utf8_lossy(bytes)});
      else
        self->onMessage(Binary{std::move(bytes)});
      if (!self->closed_) self->read();
    });
  }

  void queue(bool text, std::string bytes) {
    if (closed_ || closing_) return;
    outgoing_.push_back({text, std::move(bytes)});
    if (open_ && !writing_) writeNext();
  }

  // The front message stays queued until its write completes, because Asio reads straight from its
  // string; push_back on a deque leaves that string in place. When the queue is empty, writing_
  // stays false and the next queue() starts writing again.
  void writeNext() {
    if (outgoing_.empty()) return;
    writing_ = true;
    ws_.text(outgoing_.front().text);
    ws_.async_write(asio::buffer(outgoing_.front().bytes),
                    [weak = weak()](beast::error_code ec, std::size_t) {
                      auto self = weak.lock();
                      if (!self) return;
                      self->writing_ = false;
                      if (!self->outgoing_.empty()) self->outgoing_.pop_front();
                      // Tested before closed_, since close() has set both by now and its close
                      // frame is still owed.
                      if (self->closing_) return self->closeFrame();
                      if (self->closed_) return;
                      // A failed write shows as the end of the next read.
                      if (!ec) self->writeNext();
                    });
  }

  void closeFrame() {
    if (closeSent_) return;
    closeSent_ = true;
    // Drops messages whose write never started. It would also free the buffer of a running write,
    // so callers come here with writing_ false.
    outgoing_.clear();
    ws_.async_close(websocket::close_code::normal, [keep = shared()](beast::error_code) {});
  }

  // Ends the socket once; a clean end gives a close frame just written time to leave.
  void end(bool clean) {
    if (closed_) return;
    // Set before anything is reported, so a close() made from inside onClose returns at once.
    closed_ = true;
    if (clean) {
      // The wait holds the socket, which may so outlive its owner by up to kCloseLinger, and with
      // it a write or close frame still under way.
      linger_.expires_after(kCloseLinger);
      linger_.async_wait([keep = shared()](beast::error_code) { keep->cut(); });
    } else {
      cut();
    }
    // Moved to a local so that a callback which replaces onClose does not destroy itself while
    // running; the empty one takes the place of the moved-from function.
    auto report = std::move(onClose);
    onClose = [](bool) {};
    report(clean);
  }

  void cut() {
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).close(ignored);
  }

  std::string socketPath_;
  std::string path_;
  std::string subprotocol_;
  websocket::stream<Local::socket> ws_;
  websocket::response_type response_;
  beast::flat_buffer incoming_;
  std::deque<Outgoing> outgoing_;
  asio::steady_timer linger_;
  bool open_ = false;
  bool writing_ = false;
  bool closing_ = false;
  bool closeSent_ = false;
  bool closed_ = false;
};

}  // namespace

std::shared_ptr<UnixWebSocket> UnixWebSocket::make(asio::any_io_executor executor,
                                                   std::string socketPath, std::string path,
                                                   std::string subprotocol) {
  return std::make_shared<Socket>(std::move(executor), std::move(socketPath), std::move(path),
                                  std::move(subprotocol));
}

}  // namespace tavlo
