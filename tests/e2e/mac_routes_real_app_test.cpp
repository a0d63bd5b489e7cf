// The real app's Mac routes through the real daemon: the capabilities document holds the app's
// half and agrees with the daemon's status on whether the app runs, and a file the phone uploads
// for the clipboard lands on the app's clipboard.

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/encoding.h"
#include "tests/e2e/real_mac.h"
#include "tests/support/wait.h"

namespace tavlo::e2e {
namespace {

using nlohmann::json;

TEST(CapabilitiesOnRealMac, CarryTheAppsHalfAndAgreeWithTheStatus) {
  RealMac mac;
  ASSERT_TRUE(mac.ready());
  auto phone = mac.phone();
  ASSERT_TRUE(phone);
  PairedPhone paired = pair(mac, *phone);

  auto get = [&](const std::string& path) {
    auto reply = phone->request("GET", path, paired.headers());
    return reply && reply->status == 200u ? json::parse(reply->body, nullptr, false) : json();
  };
  // The app says hello to the daemon on its first refresh pass.
  ASSERT_TRUE(testing::eventually([&] { return get("/api/status").value("macApp", false); }));

  json capabilities = get("/api/capabilities");
  EXPECT_EQ(capabilities["macApp"], true) << capabilities;
  EXPECT_EQ(capabilities["monitors"], 0);
  EXPECT_EQ(capabilities["gameMode"], false);
  EXPECT_EQ(capabilities["homeAssistant"], false);
  // scripts/setup installs tmux, which the automatic choice prefers to plain shells.
  EXPECT_EQ(capabilities["terminal"].dump(), R"({"available":["tmux","shell"],"backend":"tmux"})");
  // No X display: the app may neither record the screen nor post input.
  EXPECT_EQ(capabilities["permissions"].dump(),
            R"({"accessibility":false,"screenRecording":false})");

  ASSERT_EQ(mac.quit_app(), 0);
  ASSERT_TRUE(testing::eventually([&] { return !get("/api/status").value("macApp", true); }));
  EXPECT_EQ(get("/api/capabilities")["macApp"], false);
}

TEST(ClipboardOnRealMac, AnUploadForTheClipboardLandsThereAsAnImage) {
  RealMac mac;
  ASSERT_TRUE(mac.ready());
  auto phone = mac.phone();
  ASSERT_TRUE(phone);
  PairedPhone paired = pair_elevated(mac, *phone);

  // Two red pixels side by side.
  auto png = base64_decode(
      "iVBORw0KGgoAAAANSUhEUgAAAAIAAAABCAIAAAB7QOjdAAAADUlEQVR4nGP4z8AARAAI/gH/"
      "xp559wAAAABJRU5ErkJggg==");
  ASSERT_TRUE(png);
  auto headers = paired.headers();
  headers.push_back({"content-type", "image/png"});
  auto uploaded = phone->request("POST", "/api/upload?to=clipboard&name=dot.png", headers, *png);
  ASSERT_TRUE(uploaded) << uploaded.error().message;
  EXPECT_EQ(uploaded->body, R"({"ok":true,"to":"clipboard"})");

  auto read = phone->request("GET", "/api/clipboard", paired.headers());
  ASSERT_TRUE(read) << read.error().message;
  json clipboard = json::parse(read->body, nullptr, false);
  EXPECT_EQ(clipboard["kind"], "image") << read->body;
  EXPECT_EQ(clipboard["width"], 2);
  EXPECT_EQ(clipboard["height"], 1);
}

}  // namespace
}  // namespace tavlo::e2e
