// The phone watches the Mac's screen through the real daemon's /ws/screen bridge and the real
// app's stream server, capturing and encoding an Xvfb screen of the test's own that shows a
// known picture. The phone never sends the access code: the daemon's hello admits it.

#include <chrono>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/capture/testing/xvfb.h"
#include "tests/e2e/real_mac.h"
#include "tests/phone/stream_client.h"
#include "tests/phone/video_decoder.h"
#include "tests/phone/ws_client.h"
#include "tests/support/programs.h"
#include "tests/support/wait.h"

namespace tavlo::e2e {
namespace {

using nlohmann::json;
using phone::StreamClient;
using phone::WsClient;
using platform::capture::testing::Painter;
using platform::capture::testing::Pattern;
using platform::capture::testing::shows;
using platform::capture::testing::Xvfb;
using testing::EnvChanges;
using testing::wait_for_port;

constexpr int kScreenWidth = 1280;
constexpr int kScreenHeight = 720;
const Pattern kQuadrants{2, 2, {0xff0000, 0x00ff00, 0x0000ff, 0xffffff}};

enum : uint8_t {
  kVideoConfig = 1,
  kVideoFrame = 2,
  kCaptureInfo = 3,
  kCursorImage = 4,
  kPong = 5,
  kCursorPosition = 8,
  kOpen = 10,
  kPing = 13,
  kIgnored = 21,
};

// The frame as a phone writes it: type, 4-byte big-endian length, payload.
std::string frame_bytes(uint8_t type, const std::string& payload) {
  return encode_frame(type, payload).value_or("");
}

// One Mac whose screen is an Xvfb showing the quadrants, with both programs running on it and a
// paired, elevated phone. Without Xvfb the test fails: it never passes unchecked.
class ScreenThroughTheDaemon : public ::testing::Test {
 protected:
  void SetUp() override {
    auto server = Xvfb::start(kScreenWidth, kScreenHeight);
    ASSERT_TRUE(server) << server.error().message;
    xvfb_ = std::move(*server);
    auto painter = Painter::connect();
    ASSERT_TRUE(painter) << painter.error().message;
    painter_ = std::move(*painter);
    painter_->paintRoot(kQuadrants);

    mac_ = std::make_unique<RealMac>(EnvChanges{{"DISPLAY", xvfb_->display()}});
    ASSERT_TRUE(mac_->ready());
    ASSERT_TRUE(wait_for_port(loopback::kStreamPort)) << mac_->app().err();
    auto phone = mac_->phone();
    ASSERT_TRUE(phone);
    paired_ = pair_elevated(*mac_, *phone);
    ASSERT_FALSE(paired_.elevation.empty());
  }

  // A new /ws/screen WebSocket, pinned to the daemon's key, that has sent `request` as its open.
  std::unique_ptr<StreamClient> open(const json& request) {
    WsClient::Options options;
    options.pin = mac_->pin();
    options.headers = paired_.headers();
    auto socket = WsClient::connect(loopback::kDefaultPhonePort, "/ws/screen", options);
    EXPECT_TRUE(socket) << (socket ? "" : socket.error().message);
    if (!socket) return nullptr;
    auto stream = StreamClient::over(std::move(*socket));
    EXPECT_TRUE(stream->sendJson(kOpen, request));
    return stream;
  }

  static void expect_pong(StreamClient& stream, const std::string& payload) {
    ASSERT_TRUE(stream.send(kPing, payload));
    auto pong = stream.next(kPong, std::chrono::seconds(10));
    ASSERT_TRUE(pong) << "no pong";
    EXPECT_EQ(pong->payload, payload);
  }

  std::unique_ptr<Xvfb> xvfb_;
  std::unique_ptr<Painter> painter_;
  std::unique_ptr<RealMac> mac_;
  PairedPhone paired_;
};

TEST_F(ScreenThroughTheDaemon, AViewerGetsTheSizeThenTheParameterSetsThenAKeyFrameOfTheScreen) {
  auto video = open({{"fps", 30}, {"kbps", 4000}, {"maxSide", 1280}});
  ASSERT_TRUE(video);
  auto info = video->next(kCaptureInfo, std::chrono::seconds(20));
  ASSERT_TRUE(info) << mac_->app().err();
  json announced = json::parse(info->payload, nullptr, false);
  EXPECT_EQ(announced, (json{{"width", 1280},
                             {"height", 720},
                             {"sourceWidth", 1280.0},
                             {"sourceHeight", 720.0},
                             {"fps", 30},
                             {"level", 0}}));
  ASSERT_TRUE(video->next(kVideoFrame, std::chrono::seconds(20)));

  // In order: the size, the parameter sets, the key frame; the phone decodes it to that size.
  std::string order;
  phone::VideoDecoder decoder;
  std::optional<phone::DecodedPicture> first;
  for (const Frame& frame : video->received()) {
    if (frame.type == kCaptureInfo || frame.type == kVideoConfig) {
      order += std::to_string(frame.type);
    }
    if (frame.type == kVideoConfig) {
      EXPECT_TRUE(decoder.config(frame.payload));
    }
    if (frame.type != kVideoFrame) continue;
    order += frame.payload.starts_with('\x01') ? "k" : "p";
    auto picture = decoder.frame(frame.payload);
    ASSERT_TRUE(picture) << picture.error().message;
    if (*picture && !first) first = std::move(**picture);
  }
  EXPECT_TRUE(order.starts_with("31k")) << order;
  ASSERT_TRUE(first);
  EXPECT_EQ(first->width, announced.value("width", 0));
  EXPECT_EQ(first->height, announced.value("height", 0));
  EXPECT_TRUE(shows(*first, kQuadrants));

  // The session stays open and answers while the video flows.
  expect_pong(*video, "still there");
}

TEST_F(ScreenThroughTheDaemon, AControlSessionAnswersPingsAndCarriesThePointer) {
  painter_->movePointer(640, 180);
  auto video = open({{"fps", 30}, {"kbps", 4000}, {"maxSide", 1280}});
  ASSERT_TRUE(video);
  ASSERT_TRUE(video->next(kCaptureInfo, std::chrono::seconds(20))) << mac_->app().err();
  auto control = open({{"control", true}});
  ASSERT_TRUE(control);

  for (const std::string& payload :
       {std::string("\x00\x01\xfe\xff ping", 9), std::string(), std::string(70'000, 'p')}) {
    expect_pong(*control, payload);
  }

  // The pointer goes to the control session from now on, its image too.
  auto at = [&](const json& expected) {
    for (;;) {
      auto position = control->next(kCursorPosition, std::chrono::seconds(10));
      if (!position) return false;
      if (json::parse(position->payload, nullptr, false) == expected) return true;
    }
  };
  EXPECT_TRUE(at({{"x", 0.5}, {"y", 0.25}}));
  painter_->movePointer(320, 540);
  EXPECT_TRUE(at({{"x", 0.25}, {"y", 0.75}}));
  auto image = control->next(kCursorImage, std::chrono::seconds(10));
  ASSERT_TRUE(image);
  json cursor = json::parse(image->payload, nullptr, false);
  EXPECT_TRUE(cursor.contains("png") && cursor.contains("hotX")) << image->payload;
  EXPECT_FALSE(control->closed());
}

TEST_F(ScreenThroughTheDaemon, ANewerViewerClosesTheOlderAndTheControlSession) {
  auto older = open({{"fps", 30}, {"maxSide", 640}});
  ASSERT_TRUE(older);
  ASSERT_TRUE(older->next(kCaptureInfo, std::chrono::seconds(20))) << mac_->app().err();
  auto control = open({{"control", true}});
  ASSERT_TRUE(control);
  expect_pong(*control, "control");

  // Each WebSocket is a session of its own; the app ends the older ones and the daemon follows.
  auto newer = open({{"fps", 30}, {"maxSide", 640}});
  ASSERT_TRUE(newer);
  EXPECT_TRUE(older->waitClosed(std::chrono::seconds(10)));
  EXPECT_TRUE(control->waitClosed(std::chrono::seconds(10)));
  auto info = newer->next(kCaptureInfo, std::chrono::seconds(20));
  ASSERT_TRUE(info);
  EXPECT_EQ(json::parse(info->payload, nullptr, false).value("width", 0), 640);
  ASSERT_TRUE(newer->next(kVideoFrame, std::chrono::seconds(20)));
  expect_pong(*newer, "newer");
  EXPECT_FALSE(newer->closed());
}

TEST_F(ScreenThroughTheDaemon, TheAppsFrameLimitClosesAConnectionTheBridgeLetsThrough) {
  auto control = open({{"control", true}});
  ASSERT_TRUE(control);
  expect_pong(*control, "before");

  // The bridge takes messages up to 2 MiB; the app takes frames of up to 999,999 bytes.
  ASSERT_TRUE(control->sendRaw(frame_bytes(kIgnored, std::string(999'999, 'a'))));
  expect_pong(*control, "after the largest frame");
  EXPECT_FALSE(control->closed());

  // One byte more and the app closes; the daemon then closes the phone's WebSocket.
  (void)control->sendRaw(frame_bytes(kIgnored, std::string(1'000'000, 'a')));
  EXPECT_TRUE(control->waitClosed(std::chrono::seconds(10)));
}

TEST_F(ScreenThroughTheDaemon, ThePhoneGetsTheDisplaysAndAPictureThatAnswers304Unchanged) {
  auto phone = mac_->phone();
  ASSERT_TRUE(phone);
  auto displays = phone->request("GET", "/api/screen/displays", paired_.headers());
  ASSERT_TRUE(displays) << displays.error().message;
  ASSERT_EQ(displays->status, 200u) << displays->body;
  json listed = json::parse(displays->body, nullptr, false);
  ASSERT_EQ(listed["displays"].size(), 1u) << displays->body;
  EXPECT_EQ(listed["displays"][0]["w"], kScreenWidth);

  auto picture = phone->request("GET", "/api/screen/frame?width=640", paired_.headers());
  ASSERT_TRUE(picture) << picture.error().message;
  ASSERT_EQ(picture->status, 200u) << picture->body;
  EXPECT_EQ(picture->header("content-type"), "image/jpeg");
  EXPECT_TRUE(picture->body.starts_with("\xff\xd8\xff")) << "not a JPEG";
  auto tag = picture->header("etag");
  ASSERT_TRUE(tag);
  EXPECT_TRUE(tag->starts_with("\"640x360-55-")) << *tag;

  auto headers = paired_.headers();
  headers.push_back({"if-none-match", *tag});
  auto unchanged = phone->request("GET", "/api/screen/frame?width=640", headers);
  ASSERT_TRUE(unchanged) << unchanged.error().message;
  EXPECT_EQ(unchanged->status, 304u);
  EXPECT_EQ(unchanged->body, "");
}

TEST_F(ScreenThroughTheDaemon, AnInputBatchFromThePhoneMovesThePointerThroughXTest) {
  auto phone = mac_->phone();
  ASSERT_TRUE(phone);
  auto headers = paired_.headers();
  headers.push_back({"content-type", "application/json"});
  auto posted = phone->request("POST", "/api/input", headers,
                               R"({"events":[{"t":"point","x":0.25,"y":0.75}]})");
  ASSERT_TRUE(posted) << posted.error().message;
  ASSERT_EQ(posted->status, 200u) << posted->body;
  EXPECT_EQ(json::parse(posted->body, nullptr, false), json({{"x", 320.0}, {"y", 540.0}}));

  auto stats = phone->request("GET", "/api/input/stats", paired_.headers());
  ASSERT_TRUE(stats) << stats.error().message;
  json counted = json::parse(stats->body, nullptr, false);
  EXPECT_EQ(counted["events"], 1);
  EXPECT_EQ(counted["batches"], 1);
}

}  // namespace
}  // namespace tavlo::e2e
