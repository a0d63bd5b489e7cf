// A phone watching the screen through the app's real stream server on 127.0.0.1:8780, with the
// app's own hooks: the X11 capture and the x265 encoder on an Xvfb screen of the test's own.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "Mac/Screen/StreamProtocol.h"
#include "Mac/Screen/StreamServer.h"
#include "platform/capture/testing/xvfb.h"
#include "tests/phone/stream_client.h"
#include "tests/phone/video_decoder.h"
#include "tests/support/wait.h"

namespace tavlo {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using platform::capture::testing::kQuadrants;
using platform::capture::testing::Painter;
using platform::capture::testing::Pattern;
using platform::capture::testing::shows;
using platform::capture::testing::Xvfb;

// Given to the server as its access code and sent by `open`, so both ends agree.
constexpr const char* kCode = "Zt3q8PwLx0cV5nR2mK7yB4sD9fH1jG6a";

// Each test gets its own X server, painter and stream server. They are started in that order,
// because the painter needs a display to connect to and the pattern should be on the screen before
// a phone can ask for it.
class CaptureSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running side by side out of each other's home directory,
    // which TearDown deletes.
    home_ =
        std::filesystem::temp_directory_path() / ("capture-session-" + std::to_string(::getpid()));
    std::filesystem::create_directories(home_ / "Library/Logs");
    ::setenv("HOME", home_.c_str(), 1);
    auto server = Xvfb::start(1280, 720);
    ASSERT_TRUE(server) << server.error().message;
    xvfb_ = std::move(*server);
    auto painter = Painter::connect();
    ASSERT_TRUE(painter) << painter.error().message;
    painter_ = std::move(*painter);
    painter_->paintRoot(kQuadrants);

    StreamServer::Options options;
    options.accessCode = [] { return std::string(kCode); };
    options.hooks = systemStreamHooks();
    server_ = std::make_unique<StreamServer>(std::move(options));
    server_->start();
    // The port reads 0 until the server listens, so it is polled. The result is ignored here
    // because the next assertion fails on a timeout as well as on a wrong port.
    testing::eventually([&] { return server_->port() != 0; }, 5s);
    ASSERT_EQ(server_->port(), loopback::kStreamPort);
  }

  void TearDown() override {
    // The stream server goes first, while its home directory and the X server still exist.
    server_.reset();
    std::filesystem::remove_all(home_);
  }

  // Connects, authenticates and then sends the open request. Returns null when the connection
  // fails, so callers assert on the result before using it.
  std::unique_ptr<phone::StreamClient> open(const json& request) {
    auto client = phone::StreamClient::connect(loopback::kStreamPort);
    EXPECT_TRUE(client);
    if (!client) return nullptr;
    (*client)->authenticate(kCode);
    (*client)->sendJson(stream::kOpen, request);
    return std::move(*client);
  }

  // Decodes the video messages received so far, in order; the pictures.
  static std::vector<phone::DecodedPicture> decode(const std::vector<Frame>& frames) {
    // A new decoder for every call: `frames` must therefore start at the beginning of the stream,
    // as later pictures build on the parameter sets and earlier frames.
    phone::VideoDecoder decoder;
    std::vector<phone::DecodedPicture> pictures;
    for (const auto& frame : frames) {
      if (frame.type == stream::kVideoConfig) {
        EXPECT_TRUE(decoder.config(frame.payload));
      }
      if (frame.type != stream::kVideoFrame) continue;
      auto decoded = decoder.frame(frame.payload);
      EXPECT_TRUE(decoded) << decoded.error().message;
      // Decoding can succeed without yielding a picture, hence the second check.
      if (decoded && *decoded) pictures.push_back(std::move(**decoded));
    }
    return pictures;
  }

  std::filesystem::path home_;
  // Declared in starting order; destruction runs in reverse, so the painter disconnects before its
  // X server ends.
  std::unique_ptr<Xvfb> xvfb_;
  std::unique_ptr<Painter> painter_;
  std::unique_ptr<StreamServer> server_;
};

TEST_F(CaptureSessionTest, AViewerGetsTheInfoThenTheParameterSetsThenAKeyFrameOfTheScreen) {
  auto phone = open({{"fps", 30}, {"kbps", 4000}, {"maxSide", 1280}});
  ASSERT_TRUE(phone);
  auto info = phone->next(stream::kCaptureInfo, 10s);
  ASSERT_TRUE(info);
  // Compares the whole object, so an unexpected extra key such as "crop" would fail too. The
  // source fits the cap of 1280 exactly and isn't scaled.
  EXPECT_EQ(json::parse(info->payload), (json{{"width", 1280},
                                              {"height", 720},
                                              {"sourceWidth", 1280.0},
                                              {"sourceHeight", 720.0},
                                              {"fps", 30},
                                              {"level", 0}}));
  ASSERT_TRUE(phone->next(stream::kVideoFrame, 10s));
  EXPECT_TRUE(server_->status().viewing);
  EXPECT_EQ(server_->status().target, "the screen");

  // In order: the picture's size, its parameter sets, its key frame.
  std::string order;
  for (const auto& frame : phone->received()) {
    if (frame.type == stream::kCaptureInfo || frame.type == stream::kVideoConfig)
      order += std::to_string(frame.type);
    // A first payload byte of 1 marks a key frame.
    if (frame.type == stream::kVideoFrame) order += frame.payload[0] == 1 ? "k" : "p";
  }
  // Only the beginning is fixed, since any number of further frames may have arrived by now.
  EXPECT_TRUE(order.starts_with("31k")) << order;
  auto pictures = decode(phone->received());
  ASSERT_FALSE(pictures.empty());
  EXPECT_EQ(pictures[0].width, 1280);
  EXPECT_EQ(pictures[0].height, 720);
  EXPECT_TRUE(shows(pictures[0], kQuadrants));

  // Zooming into the white quarter: new information, then a key frame of the new size.
  phone->sendJson(stream::kCrop, {{"crop", {0.5, 0.5, 0.5, 0.5}}});
  auto zoomed = phone->next(stream::kCaptureInfo, 10s);
  ASSERT_TRUE(zoomed);
  // Half of 1280 is 640, already within the cap.
  EXPECT_EQ(json::parse(zoomed->payload)["width"], 640);
  // Frames of the old size may still be arriving, so every poll decodes the whole history again
  // and looks for one white picture of the new width.
  bool whiteKeyFrame = testing::eventually(
      [&] {
        for (const auto& picture : decode(phone->received())) {
          if (picture.width == 640 && shows(picture, Pattern{1, 1, {0xffffff}})) return true;
        }
        return false;
      },
      10s);
  EXPECT_TRUE(whiteKeyFrame);
}

TEST_F(CaptureSessionTest, StatisticsTellThePermissionsTheAppHas) {
  // This X server offers XTEST, so the app may inject input as a Mac allowing Accessibility does,
  // and its screen may be recorded.
  auto phone = open({{"control", true}});
  ASSERT_TRUE(phone);
  phone->send(stream::kStatsRequest, "");
  auto stats = phone->next(stream::kStats, 10s);
  ASSERT_TRUE(stats);
  json figures = json::parse(stats->payload);
  EXPECT_EQ(figures["native"], true);
  EXPECT_EQ(figures["screen"], true);
}

TEST_F(CaptureSessionTest, AWatchedWindowIsNamedAndItsClosingReported) {
  // The returned id is what the phone puts into its open request.
  uint32_t window = painter_->openWindow(100, 100, 400, 300, kQuadrants, "Painter", "Blocks");
  auto phone = open({{"window", window}, {"fps", 30}});
  ASSERT_TRUE(phone);
  auto info = phone->next(stream::kCaptureInfo, 10s);
  ASSERT_TRUE(info);
  EXPECT_EQ(json::parse(info->payload)["sourceWidth"], 400.0);
  // The status names the window by "Painter", not by "Blocks".
  EXPECT_EQ(server_->status().target, "Painter");
  // Waiting for a frame makes sure the capture is running, so the error below comes from the
  // closing and not from a failed start.
  ASSERT_TRUE(phone->next(stream::kVideoFrame, 10s));

  painter_->closeWindow(window);
  auto error = phone->next(stream::kError, 10s);
  ASSERT_TRUE(error);
  EXPECT_EQ(json::parse(error->payload),
            (json{{"message", "This window was closed on the Mac."}, {"code", "windowGone"}}));
  // Losing the window ends neither the connection nor the phone's chance to ask for something
  // else.
  EXPECT_FALSE(phone->closed());
}

}  // namespace
}  // namespace tavlo
