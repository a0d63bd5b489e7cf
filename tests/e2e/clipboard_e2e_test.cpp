// The Mac's clipboard end to end on an X server of the test's own: the real app runs on it with
// Qt's X11 clipboard, another X client (xclip) copies and reads, and the phone reads and writes
// through the real daemon and hears changes on its control session.

#include <chrono>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/capture/testing/xvfb.h"
#include "tests/e2e/real_mac.h"
#include "tests/phone/stream_client.h"
#include "tests/phone/ws_client.h"
#include "tests/support/programs.h"
#include "tests/support/temp_home.h"
#include "tests/support/wait.h"

namespace tavlo::e2e {
namespace {

using nlohmann::json;
using phone::StreamClient;
using phone::WsClient;
using platform::capture::testing::Xvfb;
using testing::EnvChanges;

enum : uint8_t { kPong = 5, kOpen = 10, kPing = 13, kClipboardChanged = 26, kClipboardWatch = 27 };

class ClipboardThroughTheDaemon : public ::testing::Test {
 protected:
  void SetUp() override {
    auto server = Xvfb::start(640, 480);
    ASSERT_TRUE(server) << server.error().message;
    xvfb_ = std::move(*server);
    mac_ = std::make_unique<RealMac>(
        EnvChanges{{"DISPLAY", xvfb_->display()}, {"QT_QPA_PLATFORM", "xcb"}});
    ASSERT_TRUE(mac_->ready());
    ASSERT_TRUE(testing::wait_for_port(loopback::kStreamPort)) << mac_->app().err();
    phone_ = mac_->phone();
    ASSERT_TRUE(phone_);
    paired_ = pair_elevated(*mac_, *phone_);
    ASSERT_FALSE(paired_.elevation.empty());
  }

  // Another X client copies `text`; it keeps serving it until something else is copied.
  void xclipCopies(const std::string& text) {
    std::string file = folder_.path() + "/copied";
    testing::writeText(file, text);
    auto put = testing::run(
        "/bin/sh", {"-c", "xclip -selection clipboard -i '" + file + "' >/dev/null 2>&1"}, {});
    ASSERT_EQ(put.status, 0) << put.err;
  }
  std::string xclipPastes() {
    return testing::run("/usr/bin/xclip", {"-selection", "clipboard", "-o"}, {}).out;
  }

  json clipboard() {
    auto reply = phone_->request("GET", "/api/clipboard", paired_.headers());
    return reply ? json::parse(reply->body, nullptr, false) : json();
  }

  std::unique_ptr<StreamClient> controlSession() {
    WsClient::Options options;
    options.pin = mac_->pin();
    options.headers = paired_.headers();
    auto socket = WsClient::connect(loopback::kDefaultPhonePort, "/ws/screen", options);
    EXPECT_TRUE(socket) << (socket ? "" : socket.error().message);
    if (!socket) return nullptr;
    auto stream = StreamClient::over(std::move(*socket));
    EXPECT_TRUE(stream->sendJson(kOpen, {{"control", true}}));
    EXPECT_TRUE(stream->sendJson(kClipboardWatch, {{"on", true}}));
    // Frames are handled in order: once the pong is back, the watch holds its baseline.
    EXPECT_TRUE(stream->send(kPing, "watching"));
    EXPECT_TRUE(stream->next(kPong, std::chrono::seconds(10)));
    return stream;
  }

  testing::TempDir folder_;
  std::unique_ptr<Xvfb> xvfb_;
  std::unique_ptr<RealMac> mac_;
  std::unique_ptr<phone::HttpsClient> phone_;
  PairedPhone paired_;
};

TEST_F(ClipboardThroughTheDaemon, ThePhoneHearsOtherProgramsCopiesButNotItsOwnWrites) {
  auto control = controlSession();
  ASSERT_TRUE(control);

  xclipCopies("copied on the Mac");
  auto changed = control->next(kClipboardChanged, std::chrono::seconds(15));
  ASSERT_TRUE(changed) << "no clipboard change announced";
  json snapshot = clipboard();
  EXPECT_EQ(snapshot["kind"], "text");
  EXPECT_EQ(snapshot["text"], "copied on the Mac");
  EXPECT_EQ(json::parse(changed->payload)["changeCount"], snapshot["changeCount"]);

  auto written = phone_->request("POST", "/api/clipboard", paired_.headers(),
                                 json{{"text", "from the phone"}}.dump());
  ASSERT_TRUE(written);
  EXPECT_EQ(written->body, R"({"ok":true})");
  EXPECT_EQ(xclipPastes(), "from the phone");

  // The next announcement is of the next copy on the Mac: the phone's own write was never told.
  xclipCopies("copied again");
  changed = control->next(kClipboardChanged, std::chrono::seconds(15));
  ASSERT_TRUE(changed);
  snapshot = clipboard();
  EXPECT_EQ(snapshot["text"], "copied again");
  EXPECT_EQ(json::parse(changed->payload)["changeCount"], snapshot["changeCount"]);
}

}  // namespace
}  // namespace tavlo::e2e
