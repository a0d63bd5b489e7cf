#include "Mac/Screen/StreamServer.h"

#include <array>
#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include <boost/asio.hpp>
#include <nlohmann/json.hpp>

#include "Mac/Clipboard/ClipboardWatch.h"
#include "Mac/Core/AccessCode.h"
#include "Mac/Core/AppLog.h"
#include "Mac/Core/FrameConnection.h"
#include "Mac/Screen/SendPacer.h"
#include "Mac/Screen/StreamProtocol.h"
#include "Mac/Screen/StreamReports.h"
#include "common/crypto.h"
#include "common/frame.h"

namespace tavlo {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using nlohmann::json;
using Strand = asio::strand<asio::io_context::executor_type>;
using namespace std::chrono_literals;

// Reads take at most this much at a time; the frame buffer is trimmed frame by frame.
constexpr std::size_t kReadSize = 65'536;
// Every session ticks this often: probes, keep-alives, clipboard polls.
constexpr auto kTickPeriod = 30ms;
// A keep-alive goes out when nothing was sent for longer than this.
constexpr auto kKeepAliveIdle = 30ms;
// A session that is not the control session gets a probe when the last one is older than this.
constexpr auto kProbeInterval = 500ms;
// A watching control session reads the pasteboard at most this often.
constexpr auto kClipboardInterval = 500ms;
// A session that got "paused" (or a refused open) is closed this long after the message.
constexpr auto kFailCloseDelay = 200ms;
// A listener that failed is started again after this long.
constexpr auto kListenRetry = 3s;
constexpr int kIoThreads = 2;
constexpr int kTaskThreads = 2;

constexpr const char* kPausedMessage = "Remote access is paused on the Mac.";

std::mutex inputTotalsMutex;
StreamServer::InputTotals inputTotalsValue;

class Session;

}  // namespace

class StreamServer::Impl : public std::enable_shared_from_this<StreamServer::Impl> {
 public:
  explicit Impl(Options options)
      : options(std::move(options)),
        clock(this->options.clock ? *this->options.clock : Clock::get()),
        work(asio::make_work_guard(io)),
        main(asio::make_strand(io)),
        viewingQueue(asio::make_strand(tasks)),
        retryTimer(main) {
    if (!this->options.accessCode) this->options.accessCode = [] { return AccessCode::value(); };
    for (int i = 0; i < kIoThreads; ++i) threads.emplace_back([this] { io.run(); });
  }

  const StreamHooks& hooks() const { return options.hooks; }

  void runOnMain(std::function<void()> work) {
    if (options.hooks.mainQueue)
      options.hooks.mainQueue(std::move(work));
    else
      asio::post(main, std::move(work));
  }

  void start() {
    asio::post(main, [self = shared_from_this()] { self->startListening(); });
  }

  bool registerSession(const std::shared_ptr<Session>& session, bool control);
  void sessionClosed(const std::shared_ptr<Session>& session);
  void setPaused(bool paused);
  std::shared_ptr<Session> registeredVideo() {
    std::lock_guard guard(lock);
    return video;
  }
  std::shared_ptr<Session> registeredControl() {
    std::lock_guard guard(lock);
    return control;
  }

  // Changes one field of the status; a real change notifies `onStatus` on the main queue.
  template <class Change>
  void updateStatus(Change change) {
    StreamStatus next;
    {
      std::lock_guard guard(lock);
      next = status;
      change(next);
      if (next == status) return;
      status = next;
    }
    // The callback in force when the notification runs gets it.
    runOnMain([weak = weak_from_this(), next] {
      auto self = weak.lock();
      if (!self) return;
      std::function<void(const StreamStatus&)> callback;
      {
        std::lock_guard guard(self->lock);
        callback = self->onStatus;
      }
      if (callback) callback(next);
    });
  }

  void shutdown();

  Options options;
  Clock& clock;
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work;
  std::vector<std::thread> threads;
  // Stands in for the main queue of the server: the listener, its retries.
  Strand main;
  // Blocking work: waking the displays, starting a capture or the sound.
  asio::thread_pool tasks{kTaskThreads};
  // Keeps the display-wake calls of all sessions in order, so an end never overtakes its start.
  asio::strand<asio::thread_pool::executor_type> viewingQueue;

  std::optional<tcp::acceptor> listener;  // main only
  asio::steady_timer retryTimer;          // main only
  std::atomic<uint16_t> boundPort{0};
  std::atomic<bool> paused{false};

  // Guards the roles, the session table, the status and its callback.
  std::recursive_mutex lock;
  std::shared_ptr<Session> video;
  std::shared_ptr<Session> control;
  std::unordered_map<const Session*, std::shared_ptr<Session>> open;
  StreamStatus status;
  std::function<void(const StreamStatus&)> onStatus;

 private:
  void startListening();
  void listenerFailed(const boost::system::error_code& error);
  void accept();
};

namespace {

// One connection. Its strand `queue` runs reads, dispatch, ticks and closing; `send` may be
// called from any thread (encoder, capture, sound and notification callbacks).
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(Strand queue, tcp::socket socket, std::weak_ptr<StreamServer::Impl> server, StreamServer::Impl& impl)
      : queue_(queue),
        conn_(std::move(socket)),
        server_(std::move(server)),
        hooks_(impl.hooks()),
        clock_(impl.clock),
        accessCode_(impl.options.accessCode),
        ticker_(queue),
        failTimer_(queue),
        lastSendNs_(monotonicNs()),
        probeAt_(clock_.monotonic_now()) {}

  uintptr_t id() const { return reinterpret_cast<uintptr_t>(this); }
  bool isOpen() const { return isOpen_.load(); }

  void start() {
    asio::dispatch(queue_, [self = shared_from_this()] {
      self->scheduleTick(std::chrono::steady_clock::now() + kTickPeriod);
      self->receive();
    });
  }

  // Closes the session once: stops capture and sound, ends the connection, releases what the
  // phone held pressed, and leaves the server's table.
  void close() {
    asio::dispatch(queue_, [self = shared_from_this()] { self->closeNow(); });
  }

  // Sends type 7 with `message` and `code`, then closes 0.2 s later.
  void fail(const std::string& message, const std::string& code) {
    asio::dispatch(queue_, [self = shared_from_this(), message, code] {
      self->sendError(message, code);
      self->failTimer_.expires_after(kFailCloseDelay);
      self->failTimer_.async_wait([self](const boost::system::error_code&) { self->closeNow(); });
    });
  }

  // Hands one complete frame to the connection. Frames go out in the order they are handed over.
  void send(std::string frame) {
    if (!isOpen_) return;
    pacer_.added(int64_t(frame.size()));
    lastSendNs_ = monotonicNs();
    asio::post(queue_, [self = shared_from_this(), frame = std::move(frame)]() mutable {
      self->enqueueWrite(std::move(frame));
    });
  }

  void sendMessage(uint8_t type, std::string_view payload) {
    if (auto frame = message(type, payload)) send(std::move(*frame));
  }

  // Type 7: an error the phone shows, with the code that tells it what happened.
  void sendError(const std::string& message, const std::string& code) {
    sendMessage(stream::kError, stream::writeJson({{"message", message}, {"code", code}}));
  }

  bool canSend() const { return pacer_.canSend(probes_, unixNow()); }

  std::shared_ptr<StreamCapture> capture() const {
    std::lock_guard guard(mediaMutex_);
    return capture_;
  }
  std::shared_ptr<StreamEncoder> encoder() const {
    std::lock_guard guard(mediaMutex_);
    return encoder_;
  }

  bool openedCapture() const { return viewingStarted_; }

 private:
  int64_t monotonicNs() const {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(clock_.monotonic_now().time_since_epoch()).count();
  }
  double unixNow() const { return std::chrono::duration<double>(clock_.wall_now().time_since_epoch()).count(); }

  // ---- reading ----

  void receive() {
    conn_.async_read_some(asio::buffer(readBuffer_),
                          asio::bind_executor(queue_, [self = shared_from_this()](const boost::system::error_code& error,
                                                                                   std::size_t n) {
                            if (self->closed_) return;
                            if (n > 0) {
                              self->frames_.append(std::string_view(self->readBuffer_.data(), n));
                              self->parse();
                              if (self->closed_) return;
                            }
                            if (error) {
                              self->closeNow();
                              return;
                            }
                            self->receive();
                          }));
  }

  void parse() {
    Frame frame;
    for (;;) {
      switch (frames_.next(frame)) {
        case FrameReader::Status::kNeedMore:
          return;
        case FrameReader::Status::kTooLarge:
          closeNow();
          return;
        case FrameReader::Status::kFrame:
          handle(frame.type, frame.payload);
          if (closed_) return;
          break;
      }
    }
  }

  // ---- dispatch ----

  void handle(uint8_t type, const std::string& payload) {
    if (!authed_) {
      authenticate(type, payload);
      return;
    }
    static const json kNoObject = json::object();
    static const json kNone;
    std::optional<json> parsed = stream::parseObject(payload);
    const json& object = parsed ? *parsed : kNoObject;
    const json& report = parsed ? *parsed : kNone;
    switch (type) {
      case stream::kOpen:
        open(object);
        break;
      case stream::kInput:
        input(payload, object);
        break;
      case stream::kKeyframeRequest:
        if (auto encoder = this->encoder()) encoder->requestKeyframe();
        if (auto capture = this->capture()) capture->resendCursor();
        break;
      case stream::kPing:
        sendMessage(stream::kPong, payload);
        break;
      case stream::kCrop:
        if (auto capture = this->capture()) capture->setCrop(stream::parseCrop(object));
        break;
      case stream::kProbeEcho:
        probeEcho(payload);
        break;
      case stream::kStatsRequest:
        stats();
        break;
      case stream::kPhoneReport:
        phoneReport(report);
        break;
      case stream::kAudioReport:
        for (const std::string& line : audioReports_.take(report)) log(line);
        break;
      case stream::kAudio:
        if (!isControl_) break;
        if (stream::boolAt(object, "on") == true)
          startAudio();
        else
          stopAudio();
        break;
      case stream::kClipboardWatch:
        if (isControl_) clipboardWatch(stream::boolAt(object, "on") == true);
        break;
      case stream::kNotifications:
        if (isControl_) notifications(stream::boolAt(object, "on") == true);
        break;
      case stream::kMaxSide:
        if (auto maxSide = stream::intAt(object, "maxSide"))
          if (auto capture = this->capture())
            capture->setMaxSide(int(std::clamp<int64_t>(*maxSide, INT32_MIN, INT32_MAX)));
        break;
      default:
        break;  // types the phone does not send, a second auth, and 21 (no meaning)
    }
  }

  // Until authenticated, only a type 20 with the right code counts; anything else closes.
  void authenticate(uint8_t type, const std::string& payload) {
    if (type == stream::kAuth) {
      if (auto object = stream::parseObject(payload)) {
        auto code = object->find("code");
        if (code != object->end() && code->is_string()) {
          const std::string& given = code->get_ref<const std::string&>();
          std::string expected = accessCode_();
          if (!given.empty() && !expected.empty() && constant_time_equal(given, expected)) {
            authed_ = true;
            return;
          }
        }
      }
    }
    log("rejected a connection without the access code");
    closeNow();
  }

  void open(const json& object) {
    auto server = server_.lock();
    if (!server) return;
    bool control = stream::boolAt(object, "control").value_or(false);
    if (!server->registerSession(shared_from_this(), control)) {
      fail(kPausedMessage, "paused");
      return;
    }
    isControl_ = control;
    if (!control) startCapture(*server, object);
  }

  void startCapture(StreamServer::Impl& server, const json& object) {
    if (auto old = capture()) old->stop();
    stream::OpenOptions options = stream::parseOpen(object);
    probes_ = options.probes;
    const auto& media = hooks_.media;
    if (!media) {
      sendError("Couldn't capture the screen: no screen capture here", "capture");
      return;
    }
    int64_t bitrate = int64_t(options.kbps) * 1000;
    std::weak_ptr<Session> weak = weak_from_this();
    auto encoder = media->makeEncoder(options.fps, bitrate);
    encoder->canSend = [weak] {
      auto self = weak.lock();
      return self && self->canSend();
    };
    encoder->onOutput = [weak](std::string frame) {
      if (auto self = weak.lock()) self->send(std::move(frame));
    };
    auto capture = media->makeCapture(encoder);
    capture->behind = [weak] {
      auto self = weak.lock();
      return self ? self->pacer_.behind(self->unixNow()) : 0.0;
    };
    capture->onInfo = [weak](const json& info) {
      if (auto self = weak.lock()) self->sendMessage(stream::kCaptureInfo, stream::writeJson(info));
    };
    capture->onError = [weak](const std::string& message, const std::string& code) {
      if (auto self = weak.lock()) self->sendError(message, code);
    };
    capture->onCursor = [weak](uint8_t type, std::string payload) {
      if (auto self = weak.lock()) self->sendCursor(type, payload);
    };
    {
      std::lock_guard guard(mediaMutex_);
      encoder_ = encoder;
      capture_ = capture;
    }

    server.updateStatus([](StreamStatus& status) { status.viewing = true; });
    std::string target = describe(options.display, options.window);
    server.updateStatus([&](StreamStatus& status) { status.target = target; });

    viewingStarted_ = true;
    CaptureRequest request{options.display, options.window, options.maxSide, options.fps, bitrate};
    // The displays wake first (that can take seconds), then the capture starts on a worker; a
    // session that closed meanwhile has stopped the capture, which then never starts.
    asio::post(server.viewingQueue, [viewing = hooks_.viewing, id = id(), capture, request,
                                     tasks = server.tasks.get_executor()] {
      if (viewing) viewing->starting(id);
      asio::post(tasks, [capture, request] { capture->start(request); });
    });
  }

  std::string describe(std::optional<uint32_t> display, std::optional<uint32_t> window) const {
    if (window && hooks_.findWindow) {
      if (auto listed = hooks_.findWindow(*window)) return listed->ownerName.value_or("a window");
    }
    if (!display) return "the screen";
    if (hooks_.screenName) {
      if (auto name = hooks_.screenName(*display)) return *name;
    }
    return "the screen";
  }

  // Pointer messages go to the control session while one is open, else to this session.
  void sendCursor(uint8_t type, const std::string& payload) {
    std::shared_ptr<Session> target;
    if (auto server = server_.lock()) {
      target = server->registeredControl();
      if (target && !target->isOpen()) target.reset();
    }
    (target ? target.get() : this)->sendMessage(type, payload);
  }

  void input(const std::string& payload, const json& object) {
    auto server = server_.lock();
    if (!server || server->paused) return;
    auto started = std::chrono::steady_clock::now();
    if (hooks_.input) hooks_.input->handle(payload);
    int64_t events = 0;
    if (auto it = object.find("events"); it != object.end() && it->is_array()) events = int64_t(it->size());
    double micros = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - started).count();
    std::lock_guard guard(inputTotalsMutex);
    inputTotalsValue.events += events;
    inputTotalsValue.micros += micros;
  }

  void probeEcho(const std::string& payload) {
    if (payload.size() != 8) return;
    double rtt = pacer_.echoed(stream::decodeDouble(payload), unixNow());
    if (auto capture = this->capture()) capture->reportRTT(rtt);
    if (rtt < SendPacer::kRoundTripLimit)
      if (auto encoder = this->encoder()) encoder->pump();
  }

  void stats() {
    StreamServer::InputTotals totals = StreamServer::inputTotals();
    uint64_t captured = 0, encoded = 0;
    if (auto server = server_.lock()) {
      std::lock_guard guard(server->lock);
      if (server->video)
        if (auto encoder = server->video->encoder()) {
          captured = encoder->totalIn();
          encoded = encoder->totalOut();
        }
    }
    json reply = {
        {"native", hooks_.accessibilityTrusted ? hooks_.accessibilityTrusted() : false},
        {"screen", hooks_.screenRecordingAllowed ? hooks_.screenRecordingAllowed() : false},
        {"events", totals.events},
        {"avgMicro", totals.events > 0 ? json(totals.micros / double(totals.events)) : json(0)},
        {"captured", captured},
        {"encoded", encoded},
        {"control", isControl_.load()},
    };
    sendMessage(stream::kStats, stream::writeJson(reply));
  }

  void phoneReport(const json& report) {
    auto encoder = this->encoder();
    auto capture = this->capture();
    std::function<GapStats()> gaps;
    if (capture) gaps = [&capture] { return capture->takeGapStats(); };
    for (const std::string& line :
         phoneReports_.take(report, encoder ? encoder->totalOut() : 0, clock_.monotonic_now(), gaps))
      log(line);
  }

  // ---- sound, clipboard, notifications (control sessions) ----

  void startAudio() {
    if (audio_ || !hooks_.media) return;
    auto audio = hooks_.media->makeAudio();
    if (!audio) return;
    std::weak_ptr<Session> weak = weak_from_this();
    audio->onFormat = [weak](std::string format) {
      if (auto self = weak.lock()) self->sendMessage(stream::kAudioFormat, format);
    };
    audio->onPacket = [weak](std::string packet) {
      auto self = weak.lock();
      if (!self) return;
      if (!self->pacer_.audioMaySend()) {
        ++self->audioDropped_;
        return;
      }
      self->sendMessage(stream::kAudioPacket, packet);
    };
    audio_ = audio;
    auto server = server_.lock();
    if (!server) return;
    asio::post(server->tasks, [weak, audio] {
      Result<void> started = audio->start();
      if (started) return;
      log("audio: couldn't start (" + started.error().message + ")");
      if (auto self = weak.lock())
        asio::post(self->queue_, [self, audio] {
          if (self->audio_ == audio) self->audio_.reset();
        });
    });
  }

  void stopAudio() {
    if (!audio_) return;
    auto audio = std::move(audio_);
    audio_.reset();
    audio->stop();
    std::string line = "audio: stopped after " + std::to_string(audio->packets()) + " packets";
    if (uint64_t dropped = audioDropped_.exchange(0); dropped >= 1)
      line += ", " + std::to_string(dropped) + " dropped (network)";
    log(line);
  }

  // Reads the pasteboard on the main queue and hands the result back to this session's queue.
  template <class Then>
  void checkClipboard(Then then) {
    auto server = server_.lock();
    if (!server) return;
    server->runOnMain([weak = weak_from_this(), reader = hooks_.pasteboard, then = std::move(then)] {
      ClipboardWatch::Check check = ClipboardWatch::check(reader ? reader() : PasteboardState{});
      if (auto self = weak.lock()) asio::post(self->queue_, [self, check, then] { then(*self, check); });
    });
  }

  void clipboardWatch(bool on) {
    if (!on) {
      clipboardSeen_.reset();
      return;
    }
    // The current content is the baseline: it is never announced.
    checkClipboard([](Session& self, ClipboardWatch::Check check) { self.clipboardSeen_ = check.count; });
  }

  void pollClipboard(std::chrono::steady_clock::time_point now) {
    if (clipboardCheckedAt_ && now - *clipboardCheckedAt_ < kClipboardInterval) return;
    clipboardCheckedAt_ = now;
    checkClipboard([](Session& self, ClipboardWatch::Check check) {
      if (!self.clipboardSeen_ || *self.clipboardSeen_ == check.count) return;
      // A change that may not be announced still moves the mark, so it is never announced later.
      self.clipboardSeen_ = check.count;
      if (check.announce) self.sendMessage(stream::kClipboardChanged, stream::writeJson({{"changeCount", check.count}}));
    });
  }

  void notifications(bool on) {
    banners_ = on;
    if (!hooks_.notifications) return;
    NotificationsLive::Callback callback;
    if (on) {
      callback = [weak = weak_from_this()](const json& items) {
        if (auto self = weak.lock()) self->sendMessage(stream::kNotificationItems, stream::writeJson({{"items", items}}));
      };
    }
    hooks_.notifications->setLive(std::move(callback), id());
  }

  // ---- sending and ticking ----

  void enqueueWrite(std::string frame) {
    if (closed_) return;
    writes_.push_back(std::move(frame));
    if (!writing_) writeNext();
  }

  void writeNext() {
    writing_ = true;
    asio::async_write(conn_, asio::buffer(writes_.front()),
                      asio::bind_executor(queue_, [self = shared_from_this()](const boost::system::error_code& error,
                                                                               std::size_t) {
                        int64_t size = int64_t(self->writes_.front().size());
                        self->writes_.pop_front();
                        self->pacer_.written(size);
                        if (auto encoder = self->encoder()) encoder->pump();
                        if (error || self->closed_) {
                          self->writes_.clear();
                          self->writing_ = false;
                          self->closeNow();
                          return;
                        }
                        if (self->writes_.empty())
                          self->writing_ = false;
                        else
                          self->writeNext();
                      }));
  }

  void scheduleTick(std::chrono::steady_clock::time_point at) {
    ticker_.expires_at(at);
    ticker_.async_wait([self = shared_from_this(), at](const boost::system::error_code& error) {
      if (error || self->closed_) return;
      self->tick();
      self->scheduleTick(at + kTickPeriod);
    });
  }

  void tick() {
    if (!authed_) return;
    auto now = clock_.monotonic_now();
    if (isControl_) {
      if (clipboardSeen_) pollClipboard(now);
    } else if (now - probeAt_ > kProbeInterval) {
      probeAt_ = now;
      double sentAt = unixNow();
      if (probes_) pacer_.probeSent(sentAt);
      sendMessage(stream::kProbe, stream::encodeDouble(sentAt));
      return;
    }
    if (std::chrono::nanoseconds(monotonicNs() - lastSendNs_.load()) > kKeepAliveIdle) sendMessage(stream::kKeepAlive, "");
  }

  void closeNow() {
    if (closed_) return;
    closed_ = true;
    isOpen_ = false;
    ticker_.cancel();
    failTimer_.cancel();
    std::shared_ptr<StreamCapture> capture;
    {
      std::lock_guard guard(mediaMutex_);
      capture = std::move(capture_);
      capture_.reset();
      encoder_.reset();
    }
    if (capture) capture->stop();
    stopAudio();
    if (banners_ && hooks_.notifications) hooks_.notifications->setLive(nullptr, id());
    boost::system::error_code ignored;
    conn_.shutdown(tcp::socket::shutdown_both, ignored);
    conn_.close(ignored);
    // Only a session that proved the access code may let go of buttons held through another one.
    if (authed_ && hooks_.input) hooks_.input->releaseHeld();
    if (auto server = server_.lock()) server->sessionClosed(shared_from_this());
    log(isControl_ ? "control channel closed" : "session closed");
  }

  Strand queue_;
  tcp::socket conn_;
  std::weak_ptr<StreamServer::Impl> server_;
  const StreamHooks hooks_;
  Clock& clock_;
  std::function<std::string()> accessCode_;

  // queue_ only
  FrameReader frames_{stream::kMaxPayload};
  std::array<char, kReadSize> readBuffer_{};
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
  std::deque<std::string> writes_;
  bool writing_ = false;
  asio::steady_timer ticker_;
  asio::steady_timer failTimer_;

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

}  // namespace

// ---- the server ----

void StreamServer::Impl::startListening() {
  if (listener) return;
  if (options.hooks.media) options.hooks.media->warmUp();
  tcp::acceptor acceptor(main);
  boost::system::error_code error;
  acceptor.open(tcp::v4(), error);
  if (error) {
    updateStatus([&](StreamStatus& s) { s.error = "Can't start the stream server: " + error.message(); });
    return;
  }
  acceptor.set_option(asio::socket_base::reuse_address(true), error);
  acceptor.bind(tcp::endpoint(asio::ip::address_v4::loopback(), options.port), error);
  if (!error) acceptor.listen(asio::socket_base::max_listen_connections, error);
  listener.emplace(std::move(acceptor));
  if (error) {
    listenerFailed(error);
    return;
  }
  boundPort = listener->local_endpoint(error).port();
  log("stream server listening on 127.0.0.1:" + std::to_string(boundPort.load()));
  updateStatus([](StreamStatus& s) { s.listening = true; });
  updateStatus([](StreamStatus& s) { s.error.reset(); });
  accept();
}

void StreamServer::Impl::listenerFailed(const boost::system::error_code& error) {
  log("stream server failed: " + error.message());
  updateStatus([](StreamStatus& s) { s.listening = false; });
  std::string port = std::to_string(options.port);
  updateStatus([&](StreamStatus& s) { s.error = "Can't listen on port " + port + ": another app is using it"; });
  boost::system::error_code ignored;
  listener->close(ignored);
  listener.reset();
  boundPort = 0;
  retryTimer.expires_after(kListenRetry);
  retryTimer.async_wait([weak = weak_from_this()](const boost::system::error_code& error) {
    if (auto self = weak.lock(); self && !error) self->startListening();
  });
}

void StreamServer::Impl::accept() {
  listener->async_accept(
      asio::make_strand(io),
      asio::bind_executor(main, [weak = weak_from_this()](const boost::system::error_code& error,
                                                          asio::basic_stream_socket<tcp, Strand> socket) {
        auto self = weak.lock();
        if (!self || !self->listener || error == asio::error::operation_aborted) return;
        if (error) {
          self->listenerFailed(error);
          return;
        }
        Strand queue = socket.get_executor();
        auto session = std::make_shared<Session>(queue, tcp::socket(std::move(socket)), weak, *self);
        {
          std::lock_guard guard(self->lock);
          self->open[session.get()] = session;
        }
        session->start();
        self->accept();
      }));
}

bool StreamServer::Impl::registerSession(const std::shared_ptr<Session>& session, bool asControl) {
  if (paused) return false;
  std::vector<std::shared_ptr<Session>> toClose;
  {
    std::lock_guard guard(lock);
    if (asControl) {
      if (control && control != session) toClose.push_back(control);
      control = session;
      // The pointer state goes out again, now on the new control session.
      if (video)
        if (auto capture = video->capture()) capture->resendCursor();
    } else {
      if (video && video != session) toClose.push_back(video);
      // A new video session also ends the control session: the phone opens it again.
      if (control && control != session) toClose.push_back(control);
      control.reset();
      video = session;
    }
  }
  for (auto& older : toClose) older->close();
  return true;
}

void StreamServer::Impl::sessionClosed(const std::shared_ptr<Session>& session) {
  bool wasVideo = false;
  {
    std::lock_guard guard(lock);
    if (video == session) {
      video.reset();
      wasVideo = true;
    }
    open.erase(session.get());
    if (control == session) control.reset();
  }
  if (wasVideo) {
    updateStatus([](StreamStatus& s) { s.viewing = false; });
    updateStatus([](StreamStatus& s) { s.target = ""; });
  }
  // Every session that began viewing ends it, also one replaced by a newer video session:
  // otherwise the displays would count a viewer that is gone.
  if (session->openedCapture() && options.hooks.viewing)
    asio::post(viewingQueue, [viewing = options.hooks.viewing, id = session->id()] { viewing->ended(id); });
}

void StreamServer::Impl::setPaused(bool pause) {
  bool was = paused.exchange(pause);
  if (was || !pause) return;
  std::shared_ptr<Session> viewer, controller;
  {
    std::lock_guard guard(lock);
    viewer = video;
    controller = control;
  }
  if (viewer) viewer->fail(kPausedMessage, "paused");
  if (controller) controller->close();
  log("remote access paused");
}

void StreamServer::Impl::shutdown() {
  asio::post(main, [self = shared_from_this()] {
    self->retryTimer.cancel();
    if (self->listener) {
      boost::system::error_code ignored;
      self->listener->close(ignored);
      self->listener.reset();
    }
  });
  std::vector<std::shared_ptr<Session>> sessions;
  {
    std::lock_guard guard(lock);
    for (auto& [key, session] : open) sessions.push_back(session);
  }
  for (auto& session : sessions) session->close();
  sessions.clear();
  // Closing runs on the sessions' queues; wait for it before the threads stop.
  for (int i = 0; i < 200; ++i) {
    {
      std::lock_guard guard(lock);
      if (open.empty()) break;
    }
    std::this_thread::sleep_for(10ms);
  }
  tasks.join();
  work.reset();
  io.stop();
  for (auto& thread : threads) thread.join();
  std::lock_guard guard(lock);
  open.clear();
  video.reset();
  control.reset();
}

// ---- public face ----

StreamServer& StreamServer::shared() {
  // Lives as long as the process: sessions may still run while static objects are destroyed.
  static StreamServer* server = [] {
    Options options;
    options.hooks = systemStreamHooks();
    return new StreamServer(std::move(options));
  }();
  return *server;
}

StreamServer::StreamServer(Options options) : impl_(std::make_shared<Impl>(std::move(options))) {}

StreamServer::~StreamServer() { impl_->shutdown(); }

void StreamServer::start() { impl_->start(); }

bool StreamServer::paused() const { return impl_->paused; }

void StreamServer::setPaused(bool paused) { impl_->setPaused(paused); }

void StreamServer::setOnStatus(std::function<void(const StreamStatus&)> onStatus) {
  std::lock_guard guard(impl_->lock);
  impl_->onStatus = std::move(onStatus);
}

StreamStatus StreamServer::status() const {
  std::lock_guard guard(impl_->lock);
  return impl_->status;
}

std::shared_ptr<StreamInput> StreamServer::input() const { return impl_->options.hooks.input; }

uint16_t StreamServer::port() const { return impl_->boundPort; }

StreamServer::InputTotals StreamServer::inputTotals() {
  std::lock_guard guard(inputTotalsMutex);
  return inputTotalsValue;
}

}  // namespace tavlo
