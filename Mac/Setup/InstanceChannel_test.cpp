/*
 * Runs both ends of the channel in one process, over a socket in a temporary home. Sending returns
 * once the bytes are handed over, while delivery needs the Qt event loop, so the tests spin it
 * until the expected messages are in.
 */
#include "Mac/Setup/InstanceChannel.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Mac/Core/testing/EventLoop.h"
#include "tests/support/temp_home.h"

namespace tavlo {
namespace {

using testing::spinUntil;

class InstanceChannelTest : public ::testing::Test {
 protected:
  // The channel's notifier needs a Qt application, so one must exist before any test listens.
  InstanceChannelTest() { testing::ensureApplication(); }

  testing::TempHome home;
  std::vector<std::vector<std::string>> received;
};

TEST_F(InstanceChannelTest, ALaterCopyHandsItsArgumentsToTheRunningOne) {
  auto path = InstanceChannel::defaultPath();
  // A socket file left behind by a copy that ended is replaced.
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path) << "stale";

  auto channel = InstanceChannel::listen(path, [&](auto message) { received.push_back(message); });
  ASSERT_TRUE(channel) << channel.error().message;
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  const std::vector<std::string> urls = {"tavlo://settings?pane=monitors", "tavlo://pause"};
  ASSERT_TRUE(InstanceChannel::send(path, urls));
  // Connects and closes without a byte, which must arrive as an empty list and not be lost.
  ASSERT_TRUE(InstanceChannel::send(path, {}));
  ASSERT_TRUE(spinUntil([&] { return received.size() == 2; }));
  // Each message arrives whole; their order is not promised.
  EXPECT_TRUE(received[0] == urls || received[1] == urls);
  EXPECT_TRUE(received[0].empty() || received[1].empty());

  // Destroying the channel also removes its socket file, so a later send finds nothing to connect
  // to.
  channel.value().reset();
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_FALSE(InstanceChannel::send(path, urls));
}

TEST_F(InstanceChannelTest, AMessageOverTheLimitIsDroppedWhole) {
  auto path = InstanceChannel::defaultPath();
  auto channel = InstanceChannel::listen(path, [&](auto message) { received.push_back(message); });
  ASSERT_TRUE(channel) << channel.error().message;
  // The text alone fills the limit; its closing NUL makes 65537 bytes, one too many.
  std::string huge(InstanceChannel::kMessageLimit, 'x');
  EXPECT_FALSE(InstanceChannel::send(path, {huge}));
  ASSERT_TRUE(InstanceChannel::send(path, {"tavlo://pause?on=1"}));
  ASSERT_TRUE(spinUntil([&] { return !received.empty(); }));
  EXPECT_EQ(received, (std::vector<std::vector<std::string>>{{"tavlo://pause?on=1"}}));
}

}  // namespace
}  // namespace tavlo
