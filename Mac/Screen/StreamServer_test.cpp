/*
 * Runs real stream servers on loopback ports and talks to them over TCP as the phone would, with
 * fakes behind the hooks for capture, encoder, sound, input, viewing and notifications. A test
 * sends frames through a StreamClient, then checks the replies, what the fakes recorded, the
 * status or the log. The server works on other threads, so a test either polls with `eventually`
 * or sends a ping, whose pong shows that the connection's earlier frames were handled. Probes,
 * keep-alives and clipboard polls follow a manual clock that the tests advance, while listening
 * again and the delayed close after a pause run in real time.
 */
#include "Mac/Screen/StreamServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "Mac/Clipboard/ClipboardWatch.h"
#include "Mac/Screen/StreamProtocol.h"
#include "common/encoding.h"
#include "common/frame.h"
#include "tests/phone/stream_client.h"
#include "tests/support/wait.h"

namespace tavlo {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using phone::StreamClient;
using testing::eventually;

// The code that the fixture's server expects and that admitted() presents.
constexpr const char* kCode = "k7Qd0c2xFh1sV9mZpL3rT8uW4yB6nE5a";

// Stands in for the encoder: a frame goes out when the session lets it start, else it is dropped.
class FakeEncoder : public StreamEncoder {
 public:
  FakeEncoder(int fps, int64_t bitrate) : fps(fps), bitrate(bitrate) {}

  // One captured frame of `size` bytes; true when it went out.
  bool submit(std::size_t size) {
    // The lock covers the question and the sending, so two submits can't both go out on one answer
    // from canSend(). Every offer raises `in` and then either `out` or `dropped`, so the two add
    // up to `in`.
    std::lock_guard lock(mutex_);
    ++in;
    if (!canSend()) {
      ++dropped;
      return false;
    }
    ++out;
    // Runs with the mutex held: a handler that called submit() or mayStart() from here would
    // deadlock. pump() and requestKeyframe() touch atomics alone and may be called.
    onFrame(false, 0, std::string(size, 'v'));
    return true;
  }
  // Asks the session the same question as submit(), without offering a frame or changing a count.
  bool mayStart() {
    std::lock_guard lock(mutex_);
    return canSend();
  }

  void requestKeyframe() override { ++keyframes; }
  void pump() override { ++pumps; }
  uint64_t totalIn() const override { return in; }
  uint64_t totalOut() const override { return out; }

  // Kept as given, so that tests can see the values after the session has clamped them.
  const int fps;
  const int64_t bitrate;
  std::atomic<uint64_t> in{0}, out{0}, dropped{0}, keyframes{0}, pumps{0};

 private:
  std::mutex mutex_;
};

class FakeCapture : public StreamCapture {
 public:
  explicit FakeCapture(std::shared_ptr<FakeEncoder> encoder) : encoder(std::move(encoder)) {}

  void start(const CaptureRequest& request) override {
    std::lock_guard lock(mutex);
    // A start that arrives after a stop leaves no request, so request() tells of captures started
    // while they were still wanted.
    if (stops == 0) started = request;
  }
  void stop() override {
    std::lock_guard lock(mutex);
    // A count instead of a flag, so that a test notices a second stop.
    ++stops;
  }
  void setCrop(std::optional<CropRect> crop) override {
    std::lock_guard lock(mutex);
    crops.push_back(crop);
  }
  void setMaxSide(int maxSide) override {
    std::lock_guard lock(mutex);
    maxSides.push_back(maxSide);
  }
  void resendCursor() override {
    ++resends;
    // Called without the mutex, since the callback may send through onCursor at once and so lead
    // back into the session. The count is already raised by then.
    if (whenResent) whenResent();
  }
  void reportRTT(double seconds) override {
    std::lock_guard lock(mutex);
    rtts.push_back(seconds);
  }
  GapStats takeGapStats() override { return {}; }

  // Empty until start() has run. The caller gets a copy and can read it without the lock.
  std::optional<CaptureRequest> request() {
    std::lock_guard lock(mutex);
    return started;
  }
  int stopCount() {
    std::lock_guard lock(mutex);
    return stops;
  }
  std::vector<double> roundTrips() {
    std::lock_guard lock(mutex);
    return rtts;
  }

  std::shared_ptr<FakeEncoder> encoder;
  // Guards the request, the stops, the crops, the sizes and the round trips. It is public because
  // one test reads two of the lists directly.
  std::mutex mutex;
  std::optional<CaptureRequest> started;
  int stops = 0;
  std::vector<std::optional<CropRect>> crops;
  std::vector<int> maxSides;
  std::vector<double> rtts;
  std::atomic<int> resends{0};
  // Runs inside resendCursor(), as a capture that sends the pointer state at once does.
  std::function<void()> whenResent;
};

class FakeAudio : public StreamAudio {
 public:
  explicit FakeAudio(bool works) : works_(works) {}
  Result<void> start() override {
    if (!works_) return Error{"No Opus encoder"};
    // Sent before `started` is set: a test that has waited for `started` knows that the format was
    // handed over. A sound that doesn't work does neither.
    onFormat(R"({"codec":"opus","rate":48000.0,"channels":2,"frames":960})");
    started = true;
    return {};
  }
  void stop() override { ++stops; }
  uint64_t packets() const override { return sent; }
  void packet(std::size_t size) {
    // Counted before it is handed on, so packets() includes those that the session then drops.
    // Eight bytes of time come before the sound: a size of 100 makes a payload of 108 bytes.
    ++sent;
    onPacket(big_endian_double(12.5) + std::string(size, 'o'));
  }

  std::atomic<bool> started{false};
  std::atomic<int> stops{0};
  std::atomic<uint64_t> sent{0};

 private:
  bool works_;
};

// Makes the fakes and keeps each capture and sound in the order of making. Its shared pointers
// keep them readable after their session has let them go.
class FakeMedia : public StreamMedia {
 public:
  std::shared_ptr<StreamEncoder> makeEncoder(int fps, int64_t bitrate) override {
    return std::make_shared<FakeEncoder>(fps, bitrate);
  }
  std::shared_ptr<StreamCapture> makeCapture(std::shared_ptr<StreamEncoder> encoder) override {
    // The unchecked cast holds because makeEncoder() makes nothing but FakeEncoder; an encoder
    // from elsewhere must not be passed in.
    auto capture = std::make_shared<FakeCapture>(std::static_pointer_cast<FakeEncoder>(encoder));
    std::lock_guard lock(mutex_);
    captures_.push_back(capture);
    return capture;
  }
  std::shared_ptr<StreamAudio> makeAudio() override {
    std::lock_guard lock(mutex_);
    // `audioWorks` is read when the sound is made, so switching it later leaves sounds that exist
    // as they are.
    audios_.push_back(std::make_shared<FakeAudio>(audioWorks));
    return audios_.back();
  }

  // The n-th capture made (from 0), once it exists.
  std::shared_ptr<FakeCapture> capture(std::size_t n) {
    std::shared_ptr<FakeCapture> found;
    // An open is handled on the server's threads, so the capture may not exist yet. Each try takes
    // the lock anew, which lets makeCapture() in between; if none appears in time the result is
    // null.
    eventually([&] {
      std::lock_guard lock(mutex_);
      if (captures_.size() > n) found = captures_[n];
      return found != nullptr;
    });
    return found;
  }
  std::shared_ptr<FakeAudio> audio(std::size_t n) {
    std::shared_ptr<FakeAudio> found;
    eventually([&] {
      std::lock_guard lock(mutex_);
      if (audios_.size() > n) found = audios_[n];
      return found != nullptr;
    });
    return found;
  }
  // Doesn't wait, unlike audio(), so it can show that no sound was made once a pong has come back.
  std::size_t audiosMade() {
    std::lock_guard lock(mutex_);
    return audios_.size();
  }

  std::atomic<bool> audioWorks{true};

 private:
  std::mutex mutex_;
  std::vector<std::shared_ptr<FakeCapture>> captures_;
  std::vector<std::shared_ptr<FakeAudio>> audios_;
};

class FakeInput : public StreamInput {
 public:
  void handle(std::string_view batch) override {
    std::lock_guard lock(mutex_);
    // Copies the bytes, as the view need not outlive the call.
    batches_.emplace_back(batch);
  }
  void releaseHeld() override { ++releases; }
  std::vector<std::string> batches() {
    std::lock_guard lock(mutex_);
    return batches_;
  }
  std::atomic<int> releases{0};

 private:
  std::mutex mutex_;
  std::vector<std::string> batches_;
};

// Keeps starts and ends in one list, so that a test can check their order and pair them by
// session.
class FakeViewing : public RemoteViewing {
 public:
  void starting(uintptr_t session) override { record("starting", session); }
  void ended(uintptr_t session) override { record("ended", session); }
  std::vector<std::pair<std::string, uintptr_t>> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  void record(const char* what, uintptr_t session) {
    std::lock_guard lock(mutex_);
    calls_.emplace_back(what, session);
  }
  std::mutex mutex_;
  std::vector<std::pair<std::string, uintptr_t>> calls_;
};

class FakeNotifications : public NotificationsLive {
 public:
  void setLive(Callback callback, uintptr_t owner) override {
    std::lock_guard lock(mutex_);
    // Noted before the callback is moved from below, which may leave it empty.
    calls_.push_back({callback != nullptr, owner});
    if (callback)
      callback_ = std::move(callback);
    else if (owner == owner_)
      callback_ = nullptr;
    if (callback_) owner_ = owner;
  }
  void deliver(const json& items) {
    // Calls a copy after the lock is released, so that the callback may come back to setLive()
    // without a deadlock.
    Callback callback;
    {
      std::lock_guard lock(mutex_);
      callback = callback_;
    }
    if (callback) callback(items);
  }
  std::vector<std::pair<bool, uintptr_t>> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  std::mutex mutex_;
  Callback callback_;
  uintptr_t owner_ = 0;
  std::vector<std::pair<bool, uintptr_t>> calls_;
};

// Gives each test a running server, a home directory of its own for the log and one set of fakes.
// Further servers from makeServer() share the same fakes and clock.
class StreamServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run side by side apart. Tests within one process
    // reuse the name one after another, so TearDown() has to clear the directory.
    home_ = std::filesystem::temp_directory_path() / ("stream-home-" + std::to_string(::getpid()));
    std::filesystem::create_directories(home_ / "Library/Logs");
    ::setenv("HOME", home_.c_str(), 1);
    // Made after HOME is set, because logText() looks for the log under that directory.
    server_ = makeServer(kCode);
    server_->start();
    // start() just posts the work. The server stores the port first and the listening flag after
    // it, so both are awaited.
    ASSERT_TRUE(eventually([&] { return server_->port() != 0 && server_->status().listening; }));
  }

  void TearDown() override {
    // The server goes first: its destructor waits for sessions that may still call the hooks and
    // write to the log, so the directory and the fakes have to exist until then.
    server_.reset();
    std::filesystem::remove_all(home_);
  }

  // Port 0 lets the system choose a free one, which port() tells once the server listens.
  std::unique_ptr<StreamServer> makeServer(std::string code, uint16_t port = 0) {
    StreamServer::Options options;
    options.port = port;
    options.accessCode = [code] { return code; };
    options.clock = &clock_;
    options.hooks.media = media_;
    options.hooks.input = input_;
    options.hooks.viewing = viewing_;
    options.hooks.notifications = notifications_;
    options.hooks.pasteboard = [this] {
      ++pasteboardReads_;
      // The count and the types change together under this lock, so a poll never sees the new
      // count with the old types.
      std::lock_guard lock(pasteboardMutex_);
      return pasteboard_;
    };
    // The default of three seconds would make the test of a failing listener slow.
    options.listenRetry = 50ms;
    options.hooks.accessibilityTrusted = [] { return true; };
    // Three cases for the name of the target: window 77 has a text, 78 is found without one, and
    // any other is not found.
    options.hooks.findWindow = [](uint32_t window) -> std::optional<ListedWindow> {
      if (window == 77) return ListedWindow{"Notes"};
      if (window == 78) return ListedWindow{};
      return std::nullopt;
    };
    options.hooks.screenName = [](uint32_t display) -> std::optional<std::string> {
      if (display == 2) return "Studio Display";
      return std::nullopt;
    };
    return std::make_unique<StreamServer>(std::move(options));
  }

  std::unique_ptr<StreamClient> connect(StreamClient::Options options = {}) {
    auto client = StreamClient::connect(server_->port(), options);
    EXPECT_TRUE(client) << (client ? "" : client.error().message);
    return client ? std::move(*client) : nullptr;
  }

  // A connection past the access code: a ping is answered only then.
  std::unique_ptr<StreamClient> admitted(StreamClient::Options options = {}) {
    auto client = connect(options);
    client->authenticate(kCode);
    expectPong(*client);
    return client;
  }

  // The pong shows that the open was handled. The start of the capture runs on another queue and
  // may still be under way, so tests that need the request wait for it.
  std::unique_ptr<StreamClient> opened(const json& open, StreamClient::Options options = {}) {
    auto client = admitted(options);
    client->sendJson(stream::kOpen, open);
    expectPong(*client);
    return client;
  }

  // Also a barrier: whatever the client sent before has been handled.
  static void expectPong(StreamClient& client) {
    // Shared by all clients, so each ping has a payload of its own and a late pong can't pass for
    // the answer to another one.
    static std::atomic<int> counter{0};
    std::string payload = "ping-" + std::to_string(++counter);
    client.send(stream::kPing, payload);
    auto pong = client.next(stream::kPong);
    // A failed ASSERT leaves this helper alone; the test that called it goes on, with the failure
    // recorded.
    ASSERT_TRUE(pong) << "no pong";
    EXPECT_EQ(pong->payload, payload);
  }

  void setPasteboard(int64_t count, std::vector<std::string> types) {
    std::lock_guard lock(pasteboardMutex_);
    pasteboard_ = {count, std::move(types)};
  }

  // Reads the whole file anew on each call; if it doesn't exist yet, the text is empty.
  std::string logText() {
    std::ifstream in(home_ / "Library/Logs/Tavlo.log");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  std::filesystem::path home_;
  SharedManualClock clock_;
  std::shared_ptr<FakeMedia> media_ = std::make_shared<FakeMedia>();
  std::shared_ptr<FakeInput> input_ = std::make_shared<FakeInput>();
  std::shared_ptr<FakeViewing> viewing_ = std::make_shared<FakeViewing>();
  std::shared_ptr<FakeNotifications> notifications_ = std::make_shared<FakeNotifications>();
  std::mutex pasteboardMutex_;
  PasteboardState pasteboard_;
  std::atomic<int> pasteboardReads_{0};
  // Declared after the clock, the fakes and the pasteboard that its options refer to, so that it
  // is also destroyed before them.
  std::unique_ptr<StreamServer> server_;
};

// ---- admission and framing ----

TEST_F(StreamServerTest, OnlyTheAccessCodeAdmits) {
  struct Case {
    const char* name;
    uint8_t type;
    std::string payload;
  };
  const Case refused[] = {
      {"wrong code", stream::kAuth, json{{"code", "guess"}}.dump()},
      {"empty code", stream::kAuth, R"({"code":""})"},
      {"code not a string", stream::kAuth, R"({"code":42})"},
      {"no object", stream::kAuth, kCode},
      {"open first, even with the code", stream::kOpen, json{{"code", kCode}}.dump()},
      {"ping first", stream::kPing, "hello"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    auto client = connect();
    client->send(c.type, c.payload);
    // An admitted connection would answer this ping, so the empty list below shows that the first
    // frame let nobody in.
    client->send(stream::kPing, "after");
    EXPECT_TRUE(client->waitClosed());
    EXPECT_TRUE(client->received().empty());
  }
  EXPECT_NE(logText().find("rejected a connection without the access code"), std::string::npos);

  auto client = admitted();
  // A second auth is ignored, even a wrong one.
  client->sendJson(stream::kAuth, {{"code", "guess"}});
  // The pong shows that the wrong code did not end a connection already admitted.
  expectPong(*client);
}

TEST_F(StreamServerTest, AnEmptyAccessCodeRefusesEveryone) {
  // The new server is built before the old one is destroyed; with a system-chosen port each, they
  // don't collide.
  server_ = makeServer("");
  server_->start();
  ASSERT_TRUE(eventually([&] { return server_->port() != 0; }));
  auto client = connect();
  // The client sends exactly what the server holds, so equality alone must not admit.
  client->sendJson(stream::kAuth, {{"code", ""}});
  EXPECT_TRUE(client->waitClosed());
}

TEST_F(StreamServerTest, FramesAreReassembledWhateverTheReads) {
  auto client = connect();
  // Auth and a ping in one segment.
  std::string both = *encode_frame(stream::kAuth, json{{"code", kCode}}.dump()) +
                     *encode_frame(stream::kPing, "one");
  // The server may get both frames in one read and must not lose the second after handling the
  // first.
  client->sendRaw(both);
  ASSERT_TRUE(client->next(stream::kPong));
  // A header split across two writes, then the payload in pieces.
  std::string ping = *encode_frame(stream::kPing, "two");
  // The header has five bytes, one for the type and four for the length. The first piece ends
  // within the length, the second completes it and brings the "t", and the last brings "wo".
  ASSERT_TRUE(client->sendPiece(ping.substr(0, 3)));
  ASSERT_TRUE(client->sendPiece(ping.substr(3, 3)));
  client->sendRaw(ping.substr(6));
  auto pong = client->next(stream::kPong);
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->payload, "two");
  // An empty ping gets an empty pong.
  client->send(stream::kPing, "");
  pong = client->next(stream::kPong);
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->payload, "");
}

TEST_F(StreamServerTest, AFrameAboveTheLimitClosesBeforeItsPayload) {
  auto client = admitted();
  // One byte below the limit passes. The raw header below has type 0x15, which is 21 again, and
  // the length 0x000f4240, which is 1,000,000.
  client->send(21, std::string(999'999, 'x'));
  expectPong(*client);
  // The header alone is enough to refuse a 1,000,000-byte frame.
  client->sendRaw(std::string("\x15\x00\x0f\x42\x40", 5));
  EXPECT_TRUE(client->waitClosed());
}

// ---- roles ----

TEST_F(StreamServerTest, ANewerSessionClosesTheOlderOfItsRole) {
  auto control1 = opened({{"control", true}});  // works without a video session
  auto video1 = opened({});
  EXPECT_TRUE(control1->waitClosed());

  auto control2 = opened({{"control", true}});
  auto control3 = opened({{"control", true}});
  EXPECT_TRUE(control2->waitClosed());
  EXPECT_FALSE(control3->closed());

  auto video2 = opened({});
  EXPECT_TRUE(video1->waitClosed());
  EXPECT_TRUE(control3->waitClosed());
  expectPong(*video2);
  // The older session's capture was stopped by the closing, and just once.
  EXPECT_EQ(media_->capture(0)->stopCount(), 1);
}

TEST_F(StreamServerTest, PointerMessagesFollowTheControlSession) {
  auto video = opened({});
  auto capture = media_->capture(0);
  // Without a control session, the pointer goes to the video client.
  capture->onCursor(stream::kCursorPosition, R"({"x":0.5,"y":0.25})");
  auto onVideo = video->next(stream::kCursorPosition);
  ASSERT_TRUE(onVideo);
  EXPECT_EQ(onVideo->payload, R"({"x":0.5,"y":0.25})");

  auto control = opened({{"control", true}});
  EXPECT_EQ(capture->resends, 1);  // the pointer state goes out again, on the control session
  capture->onCursor(stream::kCursorImage, R"({"png":""})");
  ASSERT_TRUE(control->next(stream::kCursorImage));
  // Whatever was sent on the video connection before arrives ahead of this pong, so a stray image
  // would be counted by now.
  expectPong(*video);
  EXPECT_EQ(video->count(stream::kCursorImage), 0u);
}

TEST_F(StreamServerTest, ACaptureResendingThePointerAtOnceReachesTheNewControlSession) {
  auto video = opened({});
  auto capture = media_->capture(0);
  // Captures a plain pointer: the capture owns this function, and a shared pointer inside it would
  // keep the capture alive for ever.
  capture->whenResent = [capture = capture.get()] {
    capture->onCursor(stream::kCursorPosition, R"({"x":0.5,"y":0.25})");
  };
  // The server stores the control role before it asks for the pointer, and asks without holding
  // its lock. If the order were reversed, the position would go to the video client.
  auto control = opened({{"control", true}});
  auto onControl = control->next(stream::kCursorPosition);
  ASSERT_TRUE(onControl);
  EXPECT_EQ(onControl->payload, R"({"x":0.5,"y":0.25})");
  EXPECT_EQ(video->count(stream::kCursorPosition), 0u);
}

TEST_F(StreamServerTest, OpenClampsAndStartsTheCaptureAfterTheDisplaysWake) {
  // The first three values lie outside their ranges: 5 frames a second become 10, 100,000 kbit/s
  // become 60,000,000 bit/s, and a side of 100 becomes 640.
  auto video =
      opened({{"fps", 5}, {"kbps", 100000}, {"maxSide", 100}, {"window", 77}, {"display", 2}});
  auto capture = media_->capture(0);
  ASSERT_TRUE(eventually([&] { return capture->request().has_value(); }));
  EXPECT_EQ(capture->encoder->fps, 10);
  EXPECT_EQ(capture->encoder->bitrate, 60'000'000);
  CaptureRequest request = *capture->request();
  EXPECT_EQ(request.fps, 10);
  EXPECT_EQ(request.maxSide, 640);
  EXPECT_EQ(request.bitrate, 60'000'000);
  EXPECT_EQ(request.window, 77u);
  EXPECT_EQ(request.display, 2u);
  // No waiting here: the capture has started, so the wake call that has to come before it must be
  // on record.
  ASSERT_FALSE(viewing_->calls().empty());
  EXPECT_EQ(viewing_->calls()[0].first, "starting");
  EXPECT_TRUE(eventually([&] { return server_->status().target == "Notes"; }));
  EXPECT_TRUE(server_->status().viewing);

  // Opened again: the old capture stops and a new one starts with the new keys.
  struct Target {
    json open;
    const char* target;
  };
  // A window without a text gets a general name, an unknown window falls back to its display, and
  // an unknown display to "the screen". The last open names no target, and its 30.5 is no whole
  // number.
  const Target targets[] = {{{{"window", 78}}, "a window"},
                            {{{"window", 79}, {"display", 2}}, "Studio Display"},
                            {{{"display", 3}}, "the screen"},
                            {{{"fps", 30.5}}, "the screen"}};
  // Number of the capture that the next open makes; the one before it has to be stopped by then.
  // After the loop, n - 1 is the last capture.
  std::size_t n = 1;
  for (const Target& t : targets) {
    SCOPED_TRACE(t.open.dump());
    video->sendJson(stream::kOpen, t.open);
    expectPong(*video);
    EXPECT_EQ(media_->capture(n - 1)->stopCount(), 1);
    EXPECT_EQ(server_->status().target, t.target);
    ++n;
  }
  // The fractional 30.5 was not rounded but replaced by the default of 60.
  EXPECT_EQ(media_->capture(n - 1)->encoder->fps, 60);
}

TEST_F(StreamServerTest, CaptureReportsAndRequestsAreRelayed) {
  auto video = opened({});
  auto capture = media_->capture(0);
  capture->onInfo({{"width", 1280}, {"height", 720}, {"level", 0}});
  auto info = video->next(stream::kCaptureInfo);
  ASSERT_TRUE(info);
  EXPECT_EQ(json::parse(info->payload)["width"], 1280);
  capture->onError("This window was closed on the Mac.", "windowGone");
  auto error = video->next(stream::kError);
  ASSERT_TRUE(error);
  EXPECT_EQ(json::parse(error->payload),
            json({{"message", "This window was closed on the Mac."}, {"code", "windowGone"}}));

  video->send(stream::kKeyframeRequest, "");
  video->sendJson(stream::kCrop, {{"crop", {0.1, 0.1, 0.5, 0.5}}});
  // Three numbers make no crop, and the capture is told to drop the one it has. A maximum side
  // that is no number changes nothing, so just the 1000 arrives.
  video->sendJson(stream::kCrop, {{"crop", {0.1, 0.1, 0.5}}});
  video->sendJson(stream::kMaxSide, {{"maxSide", 1000}});
  video->sendJson(stream::kMaxSide, {{"maxSide", "1000"}});
  expectPong(*video);  // still open after the error
  EXPECT_EQ(capture->encoder->keyframes, 1u);
  EXPECT_EQ(capture->resends, 1);
  // Read straight from the fake, so the test holds the lock that the setters take.
  std::lock_guard lock(capture->mutex);
  ASSERT_EQ(capture->crops.size(), 2u);
  EXPECT_TRUE(capture->crops[0]);
  EXPECT_FALSE(capture->crops[1]);
  EXPECT_EQ(capture->maxSides, std::vector<int>{1000});
}

TEST_F(StreamServerTest, EveryViewerThatStartedAlsoEnds) {
  auto video1 = opened({});
  auto video2 = opened({});
  EXPECT_TRUE(video1->waitClosed());
  // The replaced viewer ended, though it no longer held the video role; the status stays viewing.
  ASSERT_TRUE(eventually([&] { return viewing_->calls().size() == 3; }));
  EXPECT_TRUE(server_->status().viewing);
  video2.reset();
  ASSERT_TRUE(eventually([&] { return viewing_->calls().size() == 4; }));
  // Each viewer: one start, then one end.
  std::map<uintptr_t, std::vector<std::string>> byViewer;
  // The calls of the two viewers are mixed in the list, so they are sorted by session id before
  // their order is checked.
  for (auto& [what, viewer] : viewing_->calls()) byViewer[viewer].push_back(what);
  ASSERT_EQ(byViewer.size(), 2u);
  for (auto& [viewer, calls] : byViewer)
    EXPECT_EQ(calls, (std::vector<std::string>{"starting", "ended"}));
  // The flag and the target are cleared in two separate updates, so both are awaited.
  EXPECT_TRUE(
      eventually([&] { return !server_->status().viewing && server_->status().target.empty(); }));
}

// ---- pause ----

TEST_F(StreamServerTest, PausingClosesControlAtOnceAndVideoAfterItsMessage) {
  auto video = opened({});
  auto control = opened({{"control", true}});
  server_->setPaused(true);
  EXPECT_TRUE(control->waitClosed());
  // The control session closes without a message; the reason goes to the video session.
  EXPECT_EQ(control->count(stream::kError), 0u);
  auto paused = video->next(stream::kError);
  ASSERT_TRUE(paused);
  EXPECT_EQ(json::parse(paused->payload),
            json({{"message", "Remote access is paused on the Mac."}, {"code", "paused"}}));
  EXPECT_TRUE(video->waitClosed());
  EXPECT_TRUE(eventually([&] { return !server_->status().viewing; }));
  EXPECT_EQ(media_->capture(0)->stopCount(), 1);

  // While paused: input is ignored, any open is refused, a session without a role stays.
  auto idle = admitted();
  idle->sendJson(stream::kInput, {{"events", json::array({{{"t", "move"}}})}});
  // With this pong the input has been handled, so an empty list means it was refused and not that
  // it is late.
  expectPong(*idle);
  EXPECT_TRUE(input_->batches().empty());
  auto refused = admitted();
  refused->sendJson(stream::kOpen, {{"control", true}});
  ASSERT_TRUE(refused->next(stream::kError));
  EXPECT_TRUE(refused->waitClosed());
  EXPECT_FALSE(idle->closed());
  EXPECT_NE(logText().find("remote access paused"), std::string::npos);

  // Lets new opens in again, but brings back none of the sessions that were closed.
  server_->setPaused(false);
  auto again = opened({});
  EXPECT_EQ(again->count(stream::kError), 0u);
}

TEST_F(StreamServerTest, ClosingTwiceDoesEverythingOnce) {
  // A session shares the hooks and with them the input object. The count taken before the
  // connection therefore returns once the session is destroyed.
  long held = input_.use_count();
  auto video = opened({});
  server_->setPaused(true);
  // After this message the session waits for its delayed close. The phone's leaving then closes it
  // first, and the delayed close finds it closed already.
  ASSERT_TRUE(video->next(stream::kError));
  video.reset();  // the phone leaves before the deferred close
  // Both closes have run once the session is gone: it lets go of the hooks last.
  ASSERT_TRUE(eventually([&] { return input_.use_count() == held; }));
  EXPECT_EQ(media_->capture(0)->stopCount(), 1);
  EXPECT_EQ(input_->releases, 1);
  // The end of viewing is told on a queue of its own, which may run after the hooks are let go.
  auto ended = [&] {
    auto calls = viewing_->calls();
    return std::count_if(calls.begin(), calls.end(), [](auto& c) { return c.first == "ended"; });
  };
  ASSERT_TRUE(eventually([&] { return ended() > 0; }));
  // A second end would make two here and leave the displays with a wrong count of viewers.
  EXPECT_EQ(ended(), 1);
}

// ---- input ----

TEST_F(StreamServerTest, InputGoesToTheInjectorAndOnlyAdmittedSessionsRelease) {
  auto phone = admitted();
  std::string batch = R"({"events":[{"t":"down"},{"t":"mods","mods":["shift"]}]})";
  phone->send(stream::kInput, batch);
  expectPong(*phone);
  // The injector gets the batch byte for byte, as one piece.
  EXPECT_EQ(input_->batches(), std::vector<std::string>{batch});

  // Strangers can neither inject nor let go of what the phone holds.
  long held = input_.use_count();
  auto stranger = connect();
  stranger->send(stream::kInput, batch);
  EXPECT_TRUE(stranger->waitClosed());
  auto silent = connect();
  silent.reset();
  // Both sessions are gone once they let go of the hooks.
  ASSERT_TRUE(eventually([&] { return input_.use_count() == held; }));
  EXPECT_EQ(input_->batches().size(), 1u);
  EXPECT_EQ(input_->releases, 0);

  // Any admitted session that closes releases, also one that sent no input.
  auto video = opened({});
  // One release for each admitted session that closes: the first for this one, the second for the
  // phone.
  video.reset();
  EXPECT_TRUE(eventually([&] { return input_->releases == 1; }));
  phone.reset();
  EXPECT_TRUE(eventually([&] { return input_->releases == 2; }));
}

// ---- pacing ----

TEST_F(StreamServerTest, ASlowReaderDropsFramesInsteadOfQueueingThem) {
  // A small receive buffer fills soon, so the unread data piles up on the server's side.
  auto video = opened({}, {.receiveBuffer = 4096});
  auto encoder = media_->capture(0)->encoder;
  video->pauseReading(true);
  constexpr int kFrames = 2000;
  constexpr std::size_t kFrameSize = 50'000;  // 100 MB offered in all
  for (int i = 0; i < kFrames; ++i) encoder->submit(kFrameSize);
  // What went out is bounded by the pending limit plus what the kernel buffers hold.
  EXPECT_LT(encoder->out, 200u);
  EXPECT_GT(encoder->dropped, uint64_t(kFrames - 200));

  // Once the phone reads again, the connection drains and frames flow.
  video->pauseReading(false);
  // Dropping happens before a frame goes out. What did go out must arrive in full, however long
  // the phone paused.
  ASSERT_TRUE(eventually([&] { return video->count(stream::kVideoFrame) == encoder->out; }));
  EXPECT_TRUE(eventually([&] { return encoder->mayStart(); }));
  uint64_t before = encoder->out;
  EXPECT_TRUE(encoder->submit(kFrameSize));
  EXPECT_GT(encoder->pumps, 0u);  // completed sends pump the encoder
  EXPECT_TRUE(eventually([&] { return video->count(stream::kVideoFrame) == before + 1; }));
}

TEST_F(StreamServerTest, ProbesPaceTheVideoWhenAsked) {
  // The client leaves the probes unanswered, so the test decides when the echo goes back and the
  // manual clock alone sets the round trip.
  auto video = opened({{"probes", true}}, {.answerProbes = false});
  auto capture = media_->capture(0);
  auto encoder = capture->encoder;
  EXPECT_EQ(video->count(stream::kProbe), 0u);
  clock_.advance(600ms);
  auto probe = video->next(stream::kProbe);
  ASSERT_TRUE(probe);
  // The payload is the time of sending in seconds, as a big-endian double. The clock hasn't moved
  // since, so it can be compared with the present time.
  ASSERT_EQ(probe->payload.size(), 8u);
  double sentAt = from_big_endian_double(probe->payload);
  EXPECT_DOUBLE_EQ(sentAt,
                   std::chrono::duration<double>(clock_.wall_now().time_since_epoch()).count());
  // A probe still under way doesn't hold the video by itself; its age does.
  EXPECT_TRUE(encoder->mayStart());

  clock_.advance(350ms);  // the probe is unanswered for 0.35 s
  EXPECT_FALSE(encoder->mayStart());
  EXPECT_NEAR(capture->behind(), 0.35, 1e-6);

  // Echoes of another length are ignored.
  video->send(stream::kProbeEcho, probe->payload.substr(0, 7));
  video->send(stream::kProbeEcho, probe->payload + "x");
  expectPong(*video);
  // Echoes of seven and nine bytes were handled by now, and neither produced a round trip or freed
  // the video.
  EXPECT_TRUE(capture->roundTrips().empty());
  EXPECT_FALSE(encoder->mayStart());

  // The echo answers the probe; a round trip of 0.35 s still holds the video.
  video->send(stream::kProbeEcho, probe->payload);
  expectPong(*video);
  ASSERT_EQ(capture->roundTrips().size(), 1u);
  EXPECT_NEAR(capture->roundTrips()[0], 0.35, 1e-6);
  // Nothing is unanswered any more, so the delay is zero, yet the long round trip just measured
  // still holds the video.
  EXPECT_EQ(capture->behind(), 0);
  EXPECT_FALSE(encoder->mayStart());

  // A quick answer to the next probe lets frames start again and pumps the encoder.
  clock_.advance(200ms);
  probe = video->next(stream::kProbe);
  ASSERT_TRUE(probe);
  // Noted before the echo is sent, so the rise below belongs to this answer. The clock stands
  // still between probe and echo, which makes the round trip zero.
  uint64_t pumps = encoder->pumps;
  video->send(stream::kProbeEcho, probe->payload);
  expectPong(*video);
  EXPECT_TRUE(encoder->mayStart());
  EXPECT_GT(encoder->pumps, pumps);
}

TEST_F(StreamServerTest, KeepAlivesAndProbesReachOnlyTheSessionsDue) {
  // Connected without a code, so it must get neither keep-alives nor probes, as the last check
  // shows.
  auto stranger = connect();
  auto idle = admitted();
  auto control = opened({{"control", true}});
  // Ticks may have sent keep-alives while the sessions were set up, so the checks below count from
  // here.
  std::size_t idleKeepAlives = idle->count(stream::kKeepAlive);
  std::size_t controlKeepAlives = control->count(stream::kKeepAlive);

  clock_.advance(31ms);  // silence for more than 0.03 s: one keep-alive each
  EXPECT_TRUE(idle->next(stream::kKeepAlive));
  EXPECT_TRUE(control->next(stream::kKeepAlive));
  clock_.advance(600ms);  // probes for every session but the control session
  ASSERT_TRUE(idle->next(stream::kProbe));
  ASSERT_TRUE(control->next(stream::kKeepAlive));  // the control session has ticked since
  EXPECT_EQ(control->count(stream::kProbe), 0u);
  EXPECT_EQ(idle->count(stream::kKeepAlive),
            idleKeepAlives + 1);  // the probe itself broke the silence
  EXPECT_EQ(control->count(stream::kKeepAlive), controlKeepAlives + 2);
  EXPECT_TRUE(stranger->received().empty());
}

TEST_F(StreamServerTest, ASilentSessionGetsAKeepAliveForEveryTickPeriod) {
  auto control = opened({{"control", true}});  // no probes on a control session
  for (int period = 0; period < 3; ++period) {
    // Counted anew in each round, so that a keep-alive from an earlier period can't satisfy this
    // one.
    std::size_t before = control->count(stream::kKeepAlive);
    // Exactly one tick period of silence, as on a Mac where each tick comes 30 ms after the last.
    clock_.advance(30ms);
    ASSERT_TRUE(eventually([&] { return control->count(stream::kKeepAlive) > before; }))
        << "period " << period;
  }
}

// ---- statistics ----

TEST_F(StreamServerTest, StatsReportInputAndTheVideoEncoder) {
  // The totals belong to the process and not to a server. If an earlier test in this process sent
  // input, the exact numbers are left unchecked.
  bool fresh = StreamServer::inputTotals().events == 0;
  auto control = opened({{"control", true}});
  control->send(stream::kStatsRequest, "");
  auto stats = control->next(stream::kStats);
  ASSERT_TRUE(stats);
  json first = json::parse(stats->payload);
  // A control session has no encoder to ask, so both counts are zero.
  EXPECT_EQ(first["captured"], 0);
  EXPECT_EQ(first["encoded"], 0);
  EXPECT_EQ(first["control"], true);
  EXPECT_EQ(first["native"], true);
  EXPECT_EQ(first["screen"], false);
  if (fresh) {
    EXPECT_EQ(first["events"], 0);
    // With no events there is nothing to divide, and the average is written as a whole number;
    // after the batch below it is a fraction type.
    EXPECT_TRUE(first["avgMicro"].is_number_integer());
  }

  auto video = opened({});
  auto encoder = media_->capture(0)->encoder;
  encoder->submit(100);
  encoder->submit(100);
  // One message with three events adds three to the total, not one.
  video->sendJson(stream::kInput,
                  {{"events", json::array({{{"t", "move"}}, {{"t", "up"}}, {{"t", "down"}}})}});
  video->send(stream::kStatsRequest, "");
  stats = video->next(stream::kStats);
  ASSERT_TRUE(stats);
  json second = json::parse(stats->payload);
  EXPECT_EQ(second["captured"], 2);
  EXPECT_EQ(second["encoded"], 2);
  EXPECT_EQ(second["control"], false);
  if (fresh) {
    EXPECT_EQ(second["events"], 3);
  }
  EXPECT_TRUE(second["avgMicro"].is_number_float());
}

// ---- the control session's side channels ----

TEST_F(StreamServerTest, SoundStartsOnControlSessionsAndDropsWhenBehind) {
  auto video = opened({});
  video->sendJson(stream::kAudio, {{"on", true}});
  expectPong(*video);
  // The pong came after the request, so the zero means that a video session starts no sound.
  EXPECT_EQ(media_->audiosMade(), 0u);

  auto control = opened({{"control", true}}, {.receiveBuffer = 4096});
  control->sendJson(stream::kAudio, {{"on", true}});
  auto audio = media_->audio(0);
  ASSERT_TRUE(eventually([&] { return audio->started.load(); }));
  auto format = control->next(stream::kAudioFormat);
  ASSERT_TRUE(format);
  EXPECT_EQ(json::parse(format->payload)["codec"], "opus");
  audio->packet(100);
  auto packet = control->next(stream::kAudioPacket);
  ASSERT_TRUE(packet);
  EXPECT_EQ(packet->payload.size(), 108u);

  // A phone that stops reading makes packets drop once 48,000 bytes wait.
  control->pauseReading(true);
  // 20 MB in all, far more than the waiting limit and the small receive buffer take, so some
  // packets have to be dropped.
  for (int i = 0; i < 20000; ++i) audio->packet(1000);
  // Reading resumes before the sound is switched off, because the pong below has to get through
  // the packets that still wait.
  control->pauseReading(false);
  control->sendJson(stream::kAudio, {{"on", false}});
  expectPong(*control);
  EXPECT_EQ(audio->stops, 1);
  // Every packet that was let through comes ahead of the pong, so this number is final.
  std::size_t delivered = control->count(stream::kAudioPacket);
  EXPECT_LT(delivered, 20000u);
  // The 20001 are the first packet and the 20000 of the loop, and whatever didn't arrive must be
  // logged as dropped. If 500 arrived, the log has to say 19501.
  std::string dropped = ", " + std::to_string(20001 - delivered) + " dropped (network)";
  EXPECT_NE(logText().find("audio: stopped after 20001 packets" + dropped), std::string::npos)
      << logText();
}

TEST_F(StreamServerTest, SoundThatCannotStartIsForgotten) {
  media_->audioWorks = false;
  auto control = opened({{"control", true}});
  control->sendJson(stream::kAudio, {{"on", true}});
  ASSERT_TRUE(eventually([&] {
    return logText().find("audio: couldn't start (No Opus encoder)") != std::string::npos;
  }));
  media_->audioWorks = true;
  // Switching on again makes a new one once the failed one is forgotten.
  ASSERT_TRUE(eventually([&] {
    // The failed sound is let go on another queue. Until then the request has no effect, so it is
    // repeated until a second sound is made.
    control->sendJson(stream::kAudio, {{"on", true}});
    expectPong(*control);
    return media_->audiosMade() >= 2;
  }));
  EXPECT_TRUE(control->next(stream::kAudioFormat));
}

TEST_F(StreamServerTest, ClipboardChangesAreAnnouncedOnlyWhenTheyMayBe) {
  const std::vector<std::string> text = {"public.utf8-plain-text"};
  setPasteboard(5, text);
  // This session asks to watch as well, and the last count of its messages shows that it is never
  // told of a change.
  auto video = opened({});
  video->sendJson(stream::kClipboardWatch, {{"on", true}});
  expectPong(*video);
  auto control = opened({{"control", true}});
  control->sendJson(stream::kClipboardWatch, {{"on", true}});
  // The baseline, then the first poll: nothing to announce.
  ASSERT_TRUE(eventually([&] { return pasteboardReads_ >= 2; }));

  // Causes one poll: it sets the pasteboard, moves the clock by one interval and waits for the
  // read. No poll falls due in between, as the clock stands still until it is advanced.
  auto pollWith = [&](int64_t count, std::vector<std::string> types) {
    setPasteboard(count, std::move(types));
    int reads = pasteboardReads_;
    clock_.advance(500ms);
    ASSERT_TRUE(eventually([&] { return pasteboardReads_ > reads; }));
  };
  pollWith(6, text);
  auto changed = control->next(stream::kClipboardChanged);
  ASSERT_TRUE(changed);
  EXPECT_EQ(json::parse(changed->payload), json({{"changeCount", 6}}));

  // None of the next three changes may be announced: one is marked as concealed, one holds a file,
  // and one has the count that the app claims as its own.
  pollWith(7, {"public.utf8-plain-text", "org.nspasteboard.ConcealedType"});
  pollWith(8, {"public.file-url", "public.utf8-plain-text"});
  ClipboardWatch::setOwn(9);
  pollWith(9, text);
  // The own count is static, so it is put back for the tests that follow.
  ClipboardWatch::setOwn(-1);
  // Two changes within one interval: one announcement, with the later count.
  setPasteboard(10, text);
  pollWith(11, text);
  // Messages come in the order of sending. Had 7, 8 or 9 been announced, it would turn up here in
  // place of 11.
  changed = control->next(stream::kClipboardChanged);
  ASSERT_TRUE(changed);
  EXPECT_EQ(json::parse(changed->payload), json({{"changeCount", 11}}));
  EXPECT_EQ(video->count(stream::kClipboardChanged), 0u);

  control->sendJson(stream::kClipboardWatch, {{"on", false}});
  expectPong(*control);
  int reads = pasteboardReads_;
  std::size_t keepAlives = control->count(stream::kKeepAlive);
  clock_.advance(500ms);
  // The tick that would have read the pasteboard sends a keep-alive after it.
  ASSERT_TRUE(eventually([&] { return control->count(stream::kKeepAlive) > keepAlives; }));
  // The keep-alive proves that a tick ran after the interval had passed, so the unchanged count
  // means that the polling has stopped.
  EXPECT_EQ(pasteboardReads_, reads);
}

TEST_F(StreamServerTest, NotificationsReachTheSubscribedControlSession) {
  auto video = opened({});
  video->sendJson(stream::kNotifications, {{"on", true}});
  // The pong makes the empty list below conclusive: a video session can't subscribe.
  expectPong(*video);
  EXPECT_TRUE(notifications_->calls().empty());

  auto control = opened({{"control", true}});
  control->sendJson(stream::kNotifications, {{"on", true}});
  expectPong(*control);
  ASSERT_EQ(notifications_->calls().size(), 1u);
  // The session has to end its subscription under the same id it began with, which the last line
  // checks.
  uintptr_t owner = notifications_->calls()[0].second;
  json items = json::array({{{"app", "Mail"}, {"title", "Hi"}}});
  notifications_->deliver(items);
  auto delivered = control->next(stream::kNotificationItems);
  ASSERT_TRUE(delivered);
  EXPECT_EQ(json::parse(delivered->payload), json({{"items", items}}));

  // The subscription ends with the session.
  control.reset();
  ASSERT_TRUE(eventually([&] { return notifications_->calls().size() == 2; }));
  EXPECT_EQ(notifications_->calls()[1], std::make_pair(false, owner));
}

// ---- the listener ----

TEST_F(StreamServerTest, AListenerThatFailsIsRetriedAndReportsItsStatus) {
  EXPECT_EQ(server_->status(), (StreamStatus{false, "", true, std::nullopt}));

  // Hold a port so that the server cannot listen on it.
  int blocker = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(blocker, 1), 0);
  socklen_t length = sizeof address;
  ::getsockname(blocker, reinterpret_cast<sockaddr*>(&address), &length);
  // The bind above asked for port 0, so the system's choice has to be read back before a server
  // can be pointed at it.
  uint16_t port = ntohs(address.sin_port);

  auto server = makeServer(kCode, port);
  std::mutex mutex;
  std::vector<StreamStatus> seen;
  // Set before start(), so that the first failure is caught too. The callback runs on the server's
  // strand, which is why the list has a mutex.
  server->setOnStatus([&](const StreamStatus& status) {
    std::lock_guard lock(mutex);
    seen.push_back(status);
  });
  server->start();
  std::string error = "Can't listen on port " + std::to_string(port) + ": another app is using it";
  ASSERT_TRUE(eventually([&] { return server->status().error == error; }));
  EXPECT_FALSE(server->status().listening);

  ::close(blocker);
  // The port is free now, and the next retry succeeds without another start().
  ASSERT_TRUE(eventually([&] { return server->status().listening; }, 10s));
  // Three notices, however many retries failed: a failure that leaves the status as it was
  // notifies nobody.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mutex);
    return seen.size() == 3;
  }));
  std::lock_guard lock(mutex);
  EXPECT_EQ(seen[0], (StreamStatus{false, "", false, error}));
  // Success sets the flag first and clears the error in a second update, so for one notice the
  // server listens while the old error still stands.
  EXPECT_EQ(seen[1], (StreamStatus{false, "", true, error}));
  EXPECT_EQ(seen[2], (StreamStatus{false, "", true, std::nullopt}));
}

}  // namespace
}  // namespace tavlo
