/*
 * Runs one phone connection on a serial queue: frames arrive in handle(), the first must carry the
 * access code, and a later open frame registers the session as the control session or starts a
 * screen capture for it. Capture, encoder and audio callbacks feed send(), which counts bytes in
 * the pacer before posting them; completed writes and echoed probes then let the encoder pump
 * again. A repeating tick sends probes and keep-alives and polls the clipboard. Every ending goes
 * through closeNow(), which takes effect once. State needed off the queue is atomic or guarded by
 * mediaMutex_.
 */
#include "Mac/Screen/StreamSession.h"

#include <algorithm>
#include <thread>

#include "Mac/Clipboard/ClipboardWatch.h"
#include "Mac/Core/AccessCode.h"
#include "Mac/Core/AppLog.h"
#include "Mac/Screen/StreamServerImpl.h"
#include "common/encoding.h"
#include "common/frame.h"
#include "common/json.h"
#include "common/loopback.h"

namespace tavlo {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// A keep-alive goes out on every tick that finds the stream silent for a tick period (30 ms): the
// silence is measured to the moment a send was handed over, a little after the tick that made
// it, so the next tick, one period later, finds a little less than a period. The ticker's leeway
// (2 ms) is allowed for; judged against the whole period, every other tick or so was skipped and
// an idle stream got some 17 to 20 keep-alives a second instead of one every 30 ms.
constexpr auto kKeepAliveIdle = 30ms;
constexpr auto kTickLeeway = 2ms;
// A session that is not the control session gets a probe when the last one is older than this.
constexpr auto kProbeInterval = 500ms;
// A watching control session reads the pasteboard at most this often.
constexpr auto kClipboardInterval = 500ms;

}  // namespace

// impl is read only while constructing; later code reaches the server through the weak server_ and
// must handle its absence. monotonicNs() and probeAt_ read clock_, so clock_ has to be declared
// before lastSendNs_ and probeAt_. Both start at the current time, so the first probe is due more
// than 500 ms after construction.
StreamSession::StreamSession(Strand queue, tcp::socket socket,
                             std::weak_ptr<StreamServer::Impl> server, StreamServer::Impl& impl)
    : queue_(queue),
      connection_(FrameConnection::make(
          queue, std::move(socket), {.maxPayload = stream::kMaxPayload, .readSize = kReadSize})),
      server_(std::move(server)),
      hooks_(impl.hooks()),
      clock_(impl.clock),
      accessCode_(impl.options.accessCode),
      tickPeriod_(impl.options.tickPeriod),
      failCloseDelay_(impl.options.failCloseDelay),
      ticker_(queue),
      failTimer_(queue),
      lastSendNs_(monotonicNs()),
      probeAt_(clock_.monotonic_now()) {}

// The event handlers and the pending tick hold strong references, so the session stays alive
// without an outside owner while they exist. shared_from_this() needs a shared_ptr to own the
// session already, so this cannot be called from the constructor.
void StreamSession::start() {
  asio::dispatch(queue_, [self = shared_from_this()] {
    self->scheduleTick(std::chrono::steady_clock::now() + self->tickPeriod_);
    FrameConnection::Events events;
    events.frame = [self](Frame& frame) { self->handle(frame.type, frame.payload); };
    events.ended = [self](FrameConnection::End) { self->closeNow(); };
    events.written = [self](std::size_t bytes) { self->written(bytes); };
    self->connection_->start(std::move(events));
  });
}

void StreamSession::close() {
  asio::dispatch(queue_, [self = shared_from_this()] { self->closeNow(); });
}

// The session stays open for failCloseDelay_ after the error is queued, giving the phone time to
// receive it before the connection is dropped. If something else closes the session first, the
// cancelled timer still runs its handler, and closeNow() then returns at once.
void StreamSession::fail(const std::string& message, const std::string& code) {
  asio::dispatch(queue_, [self = shared_from_this(), message, code] {
    self->sendError(message, code);
    self->failTimer_.expires_after(self->failCloseDelay_);
    self->failTimer_.async_wait([self](const boost::system::error_code&) { self->closeNow(); });
  });
}

void StreamSession::send(std::string frame) {
  if (!isOpen_) return;
  // Counted before the post, so written() can never take bytes off the pacer that were not yet
  // added.
  pacer_.added(int64_t(frame.size()));
  lastSendNs_ = monotonicNs();
  connection_->post(std::move(frame));
}

// A payload that encode_frame() refuses is dropped without an error to the caller.
void StreamSession::sendMessage(uint8_t type, std::string_view payload) {
  if (auto frame = encode_frame(type, payload)) send(std::move(*frame));
}

void StreamSession::sendError(const std::string& message, const std::string& code) {
  sendMessage(stream::kError, stream::writeJson({{"message", message}, {"code", code}}));
}

// Returns a shared copy, so the capture outlives the lock even if closeNow() clears the member
// while the caller is still using it. The result is null before an open and after the close.
std::shared_ptr<StreamCapture> StreamSession::capture() const {
  std::lock_guard guard(mediaMutex_);
  return capture_;
}

// The lock matters because stats() on one session reads the encoder of another, whose own queue
// may be replacing or clearing it at that moment.
std::shared_ptr<StreamEncoder> StreamSession::encoder() const {
  std::lock_guard guard(mediaMutex_);
  return encoder_;
}

int64_t StreamSession::monotonicNs() const {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             clock_.monotonic_now().time_since_epoch())
      .count();
}

void StreamSession::handle(uint8_t type, const std::string& payload) {
  // Until the code is accepted, any frame is treated as an attempt to give it, so one wrong first
  // frame ends the connection.
  if (!authed_) {
    authenticate(type, payload);
    return;
  }
  // A payload that is not a JSON object becomes an empty object for commands, whose lookups then
  // simply find nothing, but null for the phone and audio reports, so their readers can tell a
  // missing report from an empty one.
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
      // Audio, clipboard watching and notifications are ignored until an open frame has made this
      // the control session. An "on" that is missing or not a boolean counts as off.
      if (!isControl_) break;
      if (json_bool(object, "on") == true)
        startAudio();
      else
        stopAudio();
      break;
    case stream::kClipboardWatch:
      if (isControl_) clipboardWatch(json_bool(object, "on") == true);
      break;
    case stream::kNotifications:
      if (isControl_) notifications(json_bool(object, "on") == true);
      break;
    case stream::kMaxSide:
      // The number is clamped before the cast because it may not fit an int: 5000000000 becomes
      // 2147483647 instead of wrapping to an unrelated size.
      if (auto maxSide = json_whole_number(object, "maxSide"))
        if (auto capture = this->capture())
          capture->setMaxSide(int(std::clamp<int64_t>(*maxSide, INT32_MIN, INT32_MAX)));
      break;
    default:
      break;  // types the phone does not send, a second auth, and 21 (no meaning)
  }
}

// accessCode_ is called for each attempt, so the comparison uses the code as it is at that moment.
// Success sends no reply; the phone just goes on with its next frame.
void StreamSession::authenticate(uint8_t type, const std::string& payload) {
  auto given = loopback::hello_code(Frame{type, payload});
  if (given && AccessCode::matches(*given, accessCode_())) {
    authed_ = true;
    return;
  }
  log("rejected a connection without the access code");
  closeNow();
}

void StreamSession::open(const json& object) {
  auto server = server_.lock();
  if (!server) return;
  bool control = json_bool(object, "control").value_or(false);
  // Registration comes first because it can be refused; then neither isControl_ nor any capture is
  // touched, and the phone gets the "paused" error before the delayed close.
  if (!server->registerSession(shared_from_this(), control)) {
    fail(kPausedMessage, "paused");
    return;
  }
  isControl_ = control;
  if (!control) startCapture(*server, object);
}

void StreamSession::startCapture(StreamServer::Impl& server, const json& object) {
  // A repeated open on the same session replaces its capture, so the old one is stopped before the
  // new one is built.
  if (auto old = capture()) old->stop();
  stream::OpenOptions options = stream::parseOpen(object);
  probes_ = options.probes;
  const auto& media = hooks_.media;
  // Only an error is sent here: the session stays registered and connected, and the phone may send
  // another open.
  if (!media) {
    sendError("Couldn't capture the screen: no screen capture here", "capture");
    return;
  }
  // Multiplied in 64 bits: 8000 kbps gives 8000000 bits per second, and a very large request does
  // not overflow an int.
  int64_t bitrate = int64_t(options.kbps) * 1000;
  std::weak_ptr<StreamSession> weak = weak_from_this();
  auto encoder = media->makeEncoder(options.fps, bitrate);
  // The session owns the encoder and capture, so their callbacks hold it weakly; strong references
  // would form a cycle that keeps all three alive. Once the session is gone, canSend answers false
  // and the other callbacks do nothing or report no delay.
  encoder->canSend = [weak] {
    auto self = weak.lock();
    return self && self->canSend();
  };
  stream::frameVideo(*encoder, [weak](std::string frame) {
    if (auto self = weak.lock()) self->send(std::move(frame));
  });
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
    // Published only after all callbacks are set and before the start is posted, so a close in
    // between finds the capture and can stop it.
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

// A listed window wins over a display. A window that is no longer listed falls through to the
// display's name, and without a display or a name the text is "the screen".
std::string StreamSession::describe(std::optional<uint32_t> display,
                                    std::optional<uint32_t> window) const {
  if (window && hooks_.findWindow) {
    if (auto listed = hooks_.findWindow(*window)) return listed->ownerName.value_or("a window");
  }
  if (!display) return "the screen";
  if (hooks_.screenName) {
    if (auto name = hooks_.screenName(*display)) return *name;
  }
  return "the screen";
}

// Cursor messages go over the control session when one is registered and open, and over this video
// session otherwise. The local target keeps the other session alive during the send.
void StreamSession::sendCursor(uint8_t type, const std::string& payload) {
  std::shared_ptr<StreamSession> target;
  if (auto server = server_.lock()) {
    target = server->registeredControl();
    if (target && !target->isOpen()) target.reset();
  }
  (target ? target.get() : this)->sendMessage(type, payload);
}

void StreamSession::input(const std::string& payload, const json& object) {
  auto server = server_.lock();
  // Input is dropped while the server is paused, and it is not counted either.
  if (!server || server->paused) return;
  auto started = std::chrono::steady_clock::now();
  if (hooks_.input) hooks_.input->handle(payload);
  int64_t events = 0;
  // Three entries in "events" count as 3. A payload without such an array counts as 0 events, yet
  // its handling time is still added to the total.
  if (auto it = object.find("events"); it != object.end() && it->is_array())
    events = int64_t(it->size());
  double micros =
      std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - started).count();
  StreamServer::Impl::countInput(events, micros);
}

void StreamSession::probeEcho(const std::string& payload) {
  // The echo must be exactly the eight bytes of the big-endian double that tick() sent; any other
  // length cannot be decoded and is ignored.
  if (payload.size() != 8) return;
  double rtt = pacer_.echoed(from_big_endian_double(payload), unixNow());
  if (auto capture = this->capture()) capture->reportRTT(rtt);
  // A fast enough round trip may lift the hold on sending, so the encoder is pumped now instead of
  // waiting for the next completed write.
  if (rtt < SendPacer::kRoundTripLimit)
    if (auto encoder = this->encoder()) encoder->pump();
}

void StreamSession::stats() {
  StreamServer::InputTotals totals = StreamServer::inputTotals();
  uint64_t captured = 0, encoded = 0;
  std::shared_ptr<StreamSession> viewer;
  // The request may come in on the control session, which has no encoder, so the frame counts come
  // from the server's video session. The lock covers only the pointer copy; without a viewer both
  // counts stay 0.
  if (auto server = server_.lock()) {
    std::lock_guard guard(server->lock);
    viewer = server->video;
  }
  if (viewer)
    if (auto encoder = viewer->encoder()) {
      captured = encoder->totalIn();
      encoded = encoder->totalOut();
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

void StreamSession::phoneReport(const json& report) {
  auto encoder = this->encoder();
  auto capture = this->capture();
  std::function<GapStats()> gaps;
  // Refers to the local capture, so take() may call it only before returning and must not keep it.
  if (capture) gaps = [&capture] { return capture->takeGapStats(); };
  for (const std::string& line :
       phoneReports_.take(report, encoder ? encoder->totalOut() : 0, clock_.monotonic_now(), gaps))
    log(line);
}

void StreamSession::startAudio() {
  // A second "on" while audio exists is ignored, so a running stream is not restarted.
  if (audio_ || !hooks_.media) return;
  auto audio = hooks_.media->makeAudio();
  if (!audio) return;
  std::weak_ptr<StreamSession> weak = weak_from_this();
  audio->onFormat = [weak](std::string format) {
    if (auto self = weak.lock()) self->sendMessage(stream::kAudioFormat, format);
  };
  audio->onPacket = [weak](std::string packet) {
    auto self = weak.lock();
    if (!self) return;
    // Late audio is of little use, so a packet is dropped rather than queued when the pacer
    // refuses it; stopAudio() logs the count.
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
        // The failure arrives later from a worker. By then a stop and a new start may have
        // replaced audio_, so only the stream that failed is cleared.
        if (self->audio_ == audio) self->audio_.reset();
      });
  });
}

void StreamSession::stopAudio() {
  if (!audio_) return;
  // The local pointer keeps the stream alive until its packet count is read, while audio_ is
  // already empty for a later start.
  auto audio = std::move(audio_);
  audio_.reset();
  audio->stop();
  std::string line = "audio: stopped after " + std::to_string(audio->packets()) + " packets";
  // exchange() reads and clears the count in one step, so the next run starts from 0 and no drop
  // is counted twice.
  if (uint64_t dropped = audioDropped_.exchange(0); dropped >= 1)
    line += ", " + std::to_string(dropped) + " dropped (network)";
  log(line);
}

template <class Then>
void StreamSession::checkClipboard(Then then) {
  auto server = server_.lock();
  if (!server) return;
  server->runOnMain([weak = weak_from_this(), reader = hooks_.pasteboard, then = std::move(then)] {
    ClipboardWatch::Check check = ClipboardWatch::check(reader ? reader() : PasteboardState{});
    if (auto self = weak.lock())
      asio::post(self->queue_, [self, check, then] { then(*self, check); });
  });
}

void StreamSession::clipboardWatch(bool on) {
  if (!on) {
    // An empty mark is what tells tick() not to poll, so clearing it ends the watch.
    clipboardSeen_.reset();
    return;
  }
  // The current content is the baseline: it is never announced.
  checkClipboard(
      [](StreamSession& self, ClipboardWatch::Check check) { self.clipboardSeen_ = check.count; });
}

void StreamSession::pollClipboard(std::chrono::steady_clock::time_point now) {
  if (clipboardCheckedAt_ && now - *clipboardCheckedAt_ < kClipboardInterval) return;
  // Set when the check is requested, not when it answers, so slow answers do not let requests pile
  // up on each tick. With 30 ms ticks, about every 17th tick reads the pasteboard.
  clipboardCheckedAt_ = now;
  checkClipboard([](StreamSession& self, ClipboardWatch::Check check) {
    // The watch may have been switched off while the read was under way, so the mark is checked
    // again. With a mark of 7, a count of 7 is ignored and 8 moves the mark and may be announced.
    if (!self.clipboardSeen_ || *self.clipboardSeen_ == check.count) return;
    // A change that may not be announced still moves the mark, so it is never announced later.
    self.clipboardSeen_ = check.count;
    if (check.announce)
      self.sendMessage(stream::kClipboardChanged,
                       stream::writeJson({{"changeCount", check.count}}));
  });
}

void StreamSession::notifications(bool on) {
  // Remembered so that closeNow() withdraws the callback only for a session that turned it on.
  // Switching off passes an empty callback under the same id.
  banners_ = on;
  if (!hooks_.notifications) return;
  NotificationsLive::Callback callback;
  if (on) {
    callback = [weak = weak_from_this()](const json& items) {
      if (auto self = weak.lock())
        self->sendMessage(stream::kNotificationItems, stream::writeJson({{"items", items}}));
    };
  }
  hooks_.notifications->setLive(std::move(callback), id());
}

// Finished writes lower what the pacer counts as outstanding, which can make room for frames the
// encoder was holding back.
void StreamSession::written(std::size_t bytes) {
  pacer_.written(int64_t(bytes));
  if (auto encoder = this->encoder()) encoder->pump();
}

// Each deadline is computed from the previous deadline, not from the time the tick ran, so delays
// do not add up: a tick due at 30 ms that runs at 37 is still followed by one at 60.
void StreamSession::scheduleTick(std::chrono::steady_clock::time_point at) {
  ticker_.expires_at(at);
  ticker_.async_wait([self = shared_from_this(), at](const boost::system::error_code& error) {
    // Cancelling the timer cannot recall a handler that is already queued, so closed_ is checked
    // as well.
    if (error || self->closed_) return;
    self->tick();
    self->scheduleTick(at + self->tickPeriod_);
  });
}

void StreamSession::tick() {
  if (!authed_) return;
  auto now = clock_.monotonic_now();
  if (isControl_) {
    if (clipboardSeen_) pollClipboard(now);
  } else if (now - probeAt_ > kProbeInterval) {
    probeAt_ = now;
    double sentAt = unixNow();
    // probes_ decides only whether the pacer records the probe; the probe itself is sent either
    // way. It also counts as traffic, so no keep-alive is needed on this tick.
    if (probes_) pacer_.probeSent(sentAt);
    sendMessage(stream::kProbe, big_endian_double(sentAt));
    return;
  }
  // The limit works out at 28 ms: a send handed over 1 ms after its tick is 29 ms old at the next
  // one, and the keep-alive goes out.
  if (std::chrono::nanoseconds(monotonicNs() - lastSendNs_.load()) >= kKeepAliveIdle - kTickLeeway)
    sendMessage(stream::kKeepAlive, "");
}

// Must run on queue_ while a shared_ptr still owns the session, since it calls shared_from_this();
// it cannot be used from a destructor.
void StreamSession::closeNow() {
  if (closed_) return;
  // Set before anything is torn down, so a close reported by the connection or the timers during
  // the steps below returns at once. Clearing isOpen_ next makes late media callbacks drop their
  // frames in send().
  closed_ = true;
  isOpen_ = false;
  ticker_.cancel();
  failTimer_.cancel();
  std::shared_ptr<StreamCapture> capture;
  {
    std::lock_guard guard(mediaMutex_);
    // Taken out under the lock but stopped after it is released, so stop() does not hold up
    // threads calling capture() or encoder().
    capture = std::move(capture_);
    capture_.reset();
    encoder_.reset();
  }
  if (capture) capture->stop();
  stopAudio();
  if (banners_ && hooks_.notifications) hooks_.notifications->setLive(nullptr, id());
  connection_->closeNow();
  // Only a session that proved the access code may let go of buttons held through another one.
  if (authed_ && hooks_.input) hooks_.input->releaseHeld();
  if (auto server = server_.lock()) server->sessionClosed(shared_from_this());
  log(isControl_ ? "control channel closed" : "session closed");
}

}  // namespace tavlo
