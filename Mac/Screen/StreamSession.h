#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio.hpp>
#include <nlohmann/json.hpp>

#include "Mac/Core/FrameConnection.h"
#include "Mac/Screen/SendPacer.h"
#include "Mac/Screen/StreamProtocol.h"
#include "Mac/Screen/StreamReports.h"
#include "Mac/Screen/StreamServer.h"
#include "common/clock.h"

namespace tavlo {

// One connection of the stream server. Its strand `queue` runs reads, dispatch, ticks and closing;
// `send` may be called from any thread (encoder, capture, sound and notification callbacks).
class StreamSession : public std::enable_shared_from_this<StreamSession> {
 public:
  using Strand = boost::asio::strand<boost::asio::io_context::executor_type>;
  using tcp = boost::asio::ip::tcp;
  using json = nlohmann::json;

  // What a paused server tells a session that opens, or is open when the pause comes.
  static constexpr const char* kPausedMessage = "Remote access is paused on the Mac.";
  // Reads take at most this much at a time.
  static constexpr std::size_t kReadSize = 65'536;

  StreamSession(Strand queue, tcp::socket socket, std::weak_ptr<StreamServer::Impl> server,
                StreamServer::Impl& impl);

  uintptr_t id() const { return reinterpret_cast<uintptr_t>(this); }
  bool isOpen() const { return isOpen_.load(); }

  void start();

  // Closes the session once: stops capture and sound, ends the connection, releases what the
  // phone held pressed, and leaves the server's table.
  void close();

  // Sends type 7 with `message` and `code`, then closes after the server's `failCloseDelay`.
  void fail(const std::string& message, const std::string& code);

  // Hands one complete frame to the connection. Frames go out in the order they are handed over.
  void send(std::string frame);

  void sendMessage(uint8_t type, std::string_view payload);

  // Type 7: an error the phone shows, with the code that tells it what happened.
  void sendError(const std::string& message, const std::string& code);

  bool canSend() const { return pacer_.canSend(probes_, unixNow()); }

  std::shared_ptr<StreamCapture> capture() const;
  std::shared_ptr<StreamEncoder> encoder() const;

  bool openedCapture() const { return viewingStarted_; }

 private:
  int64_t monotonicNs() const;
  double unixNow() const {
    return std::chrono::duration<double>(clock_.wall_now().time_since_epoch()).count();
  }

  // ---- dispatch ----
  void handle(uint8_t type, const std::string& payload);
  // Until authenticated, only a type 20 with the right code counts; anything else closes.
  void authenticate(uint8_t type, const std::string& payload);
  void open(const json& object);
  void startCapture(StreamServer::Impl& server, const json& object);
  std::string describe(std::optional<uint32_t> display, std::optional<uint32_t> window) const;
  // Pointer messages go to the control session while one is open, else to this session.
  void sendCursor(uint8_t type, const std::string& payload);
  void input(const std::string& payload, const json& object);
  void probeEcho(const std::string& payload);
  void stats();
  void phoneReport(const json& report);

  // ---- sound, clipboard, notifications (control sessions) ----
  void startAudio();
  void stopAudio();
  // Reads the pasteboard on the main queue and hands the result back to this session's queue.
  template <class Then>
  void checkClipboard(Then then);
  void clipboardWatch(bool on);
  void pollClipboard(std::chrono::steady_clock::time_point now);
  void notifications(bool on);

  // ---- sending and ticking ----
  // A write of the connection is out: the pacer counts it, and the encoder may go on.
  void written(std::size_t bytes);
  void scheduleTick(std::chrono::steady_clock::time_point at);
  void tick();
  void closeNow();

  Strand queue_;
  const std::shared_ptr<FrameConnection> connection_;
  std::weak_ptr<StreamServer::Impl> server_;
  const StreamHooks hooks_;
  Clock& clock_;
  std::function<std::string()> accessCode_;
  const std::chrono::milliseconds tickPeriod_;
  const std::chrono::milliseconds failCloseDelay_;

  // queue_ only
  bool authed_ = false;
  bool closed_ = false;
  std::atomic<bool> isControl_{false};
  std::shared_ptr<StreamAudio> audio_;
  std::optional<int64_t> clipboardSeen_;
  std::optional<std::chrono::steady_clock::time_point> clipboardCheckedAt_;
  bool banners_ = false;
  bool viewingStarted_ = false;
  PhoneReports phoneReports_;
  AudioReports audioReports_;
  boost::asio::steady_timer ticker_;
  boost::asio::steady_timer failTimer_;

  // any thread
  std::atomic<bool> isOpen_{true};
  std::atomic<bool> probes_{false};
  std::atomic<uint64_t> audioDropped_{0};
  std::atomic<int64_t> lastSendNs_;
  std::chrono::steady_clock::time_point probeAt_;  // queue_ only
  SendPacer pacer_;
  mutable std::mutex mediaMutex_;  // guards capture_ and encoder_
  std::shared_ptr<StreamCapture> capture_;
  std::shared_ptr<StreamEncoder> encoder_;
};

}  // namespace tavlo
