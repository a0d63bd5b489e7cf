// Screen latency: the time from reading the screen to a phone holding the encoded frame, through
// the real daemon's /ws/screen bridge over TLS against straight from the real app's stream
// server, in one run. Each video frame carries the moment its picture was read (on the monotonic
// clock, which the benchmark shares with the app), so the phone side subtracts it from the moment
// the frame arrives.
//
//   bench_screen [frames]   (default 600 per road, at 60 frames per second)
//
// The screen is an Xvfb of the benchmark's own whose picture changes every few milliseconds, so
// every grab is a new frame. Runs in a network namespace of its own, so the fixed ports never
// meet a running Tavlo.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "Mac/Screen/StreamProtocol.h"
#include "bench/in_netns.h"
#include "bench/percentile.h"
#include "common/clock.h"
#include "common/encoding.h"
#include "platform/capture/testing/xvfb.h"
#include "tests/e2e/paired_home.h"
#include "tests/phone/stream_client.h"
#include "tests/phone/ws_client.h"
#include "tests/support/programs.h"
#include "tests/support/temp_home.h"
#include "tests/support/wait.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using platform::capture::testing::Painter;
using platform::capture::testing::Pattern;
using platform::capture::testing::Xvfb;
using tavlo::phone::StreamClient;

constexpr int kWidth = 1280;
constexpr int kHeight = 720;
// Frames left out at the start of each road: the key frame and the encoder's first frames.
constexpr int kWarmUpFrames = 60;
// How many times each road is watched, in turns.
constexpr int kTurns = 3;
constexpr const char* kDeviceId = "0000000000c1";
constexpr const char* kToken = "bench-token-of-a-phone-watching-the-screen";
constexpr const char* kElevation = "bench-elevation-of-the-screen-phone";

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "bench_screen: %s\n", what.c_str());
  std::exit(1);
}

double nowSeconds() {
  return std::chrono::duration<double>(Clock::now().time_since_epoch()).count();
}

struct Latencies {
  std::vector<double> millis;
  double percentile(double p) const { return tavlo::bench::percentile(millis, p); }
};

// Opens a viewing session on `stream` and times `frames` video frames after the warm-up.
Latencies watch(StreamClient& stream, int frames) {
  if (!stream.sendJson(tavlo::stream::kOpen, {{"fps", 60}, {"kbps", 12000}, {"maxSide", kWidth}}))
    fail("can't open a viewing session");
  Latencies latencies;
  for (int i = 0; i < kWarmUpFrames + frames; ++i) {
    auto frame = stream.next(tavlo::stream::kVideoFrame, 20s);
    double arrived = nowSeconds();
    if (!frame) fail("no video frame came");
    // Payload: key-frame flag, the capture time as an 8-byte double, then the picture.
    if (frame->payload.size() < 9) fail("a video frame without its time");
    double captured = tavlo::from_big_endian_double(std::string_view(frame->payload).substr(1, 8));
    if (i >= kWarmUpFrames) latencies.millis.push_back((arrived - captured) * 1e3);
  }
  return latencies;
}

}  // namespace

int main(int argc, char** argv) {
  tavlo::bench::runInOwnNetworkNamespace(argc, argv);
  int frames = argc > 1 ? std::atoi(argv[1]) : 600;
  if (frames <= 0) frames = 600;

  auto xvfb = Xvfb::start(kWidth, kHeight);
  if (!xvfb) fail("no Xvfb: " + xvfb.error().message);
  auto painter = Painter::connect();
  if (!painter) fail("can't paint the screen: " + painter.error().message);
  // Two pictures in turn, every few milliseconds: every capture finds a changed screen.
  std::atomic<bool> painting{true};
  std::thread repaint([&] {
    const Pattern patterns[] = {{4, 4, {0xff0000, 0x00ff00, 0x0000ff, 0xffffff}},
                                {4, 4, {0x00ff00, 0x0000ff, 0xffffff, 0xff0000}}};
    for (int i = 0; painting; ++i) {
      (*painter)->paintRoot(patterns[i % 2]);
      (*painter)->sync();
      std::this_thread::sleep_for(4ms);
    }
  });

  tavlo::testing::TempDir home;
  tavlo::testing::TempDir tools;
  auto now = int64_t(tavlo::unix_now());
  tavlo::e2e::FixturePhone phone;
  phone.id = kDeviceId;
  phone.token = kToken;
  phone.last_seen = now;
  tavlo::e2e::write_paired_phones(home.path(), {phone});
  tavlo::e2e::write_elevation_grants(home.path(), {{kElevation, kDeviceId, now + 3600, now}});
  std::string code = tavlo::e2e::access_code_of(home.path());
  if (code.empty()) fail("the daemon gave no access code");

  // Both programs as on a Mac, with no outside tools and nothing that starts another daemon.
  tavlo::testing::EnvChanges env{{"HOME", home.path()},
                                 {"DISPLAY", (*xvfb)->display()},
                                 {"TAVLO_TOOLS_DIR", tools.path()},
                                 {"TAVLO_LAUNCHD", "none"}};
  tavlo::testing::Daemon daemon(home.path(), env);
  if (!daemon.wait_ready(tavlo::loopback::kDefaultPhonePort))
    fail("the daemon did not start: " + daemon.process().err());
  tavlo::testing::EnvChanges appEnv = env;
  appEnv["QT_QPA_PLATFORM"] = "offscreen";
  tavlo::testing::Process app(std::string(TAVLO_BUNDLE_BIN) + "/Tavlo", {}, appEnv);
  if (!tavlo::testing::wait_for_port(tavlo::loopback::kStreamPort))
    fail("the app's stream server did not start: " + app.err());

  // The two roads take turns, so that a change in the machine's load falls on both alike.
  auto viaServer = [&] {
    auto stream = StreamClient::connect(tavlo::loopback::kStreamPort);
    if (!stream) fail("can't reach the stream server: " + stream.error().message);
    (*stream)->authenticate(code);
    return watch(**stream, frames / kTurns);
  };
  auto viaDaemon = [&] {
    tavlo::phone::WsClient::Options options;
    options.headers = {{"authorization", std::string("Bearer ") + kToken},
                       {"x-elevation", kElevation}};
    auto socket =
        tavlo::phone::WsClient::connect(tavlo::loopback::kDefaultPhonePort, "/ws/screen", options);
    if (!socket) fail("the daemon refused the screen: " + socket.error().message);
    return watch(*StreamClient::over(std::move(*socket)), frames / kTurns);
  };
  Latencies direct, bridged;
  for (int turn = 0; turn < kTurns; ++turn) {
    for (double ms : viaServer().millis) direct.millis.push_back(ms);
    for (double ms : viaDaemon().millis) bridged.millis.push_back(ms);
  }
  painting = false;
  repaint.join();

  double direct50 = direct.percentile(0.5), direct99 = direct.percentile(0.99);
  double bridged50 = bridged.percentile(0.5), bridged99 = bridged.percentile(0.99);
  std::printf("screen %dx%d at 60 fps, %d frames per road in %d turns\n", kWidth, kHeight,
              frames / kTurns * kTurns, kTurns);
  std::printf("capture to phone, straight from the stream server: p50 %6.2f ms  p99 %6.2f ms\n",
              direct50, direct99);
  std::printf("capture to phone, through the daemon over TLS:     p50 %6.2f ms  p99 %6.2f ms\n",
              bridged50, bridged99);
  std::printf("added by the daemon: p50 %+.2f ms (goal <= +2 ms), p99 %+.2f ms; ratio p50 %.2f\n",
              bridged50 - direct50, bridged99 - direct99, bridged50 / direct50);
  return 0;
}
