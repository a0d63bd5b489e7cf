// The live channel of the running daemon ends on input no phone sends with a close message that
// carries the status RFC 6455 gives for it, and goes on past what it merely ignores.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e/paired_home.h"
#include "tests/phone/ws_client.h"
#include "tests/support/programs.h"
#include "tests/support/temp_home.h"

namespace tavlo::e2e {
namespace {

using namespace std::chrono_literals;
using phone::WsClient;
using testing::Daemon;

constexpr const char* kToken = "phone-token-for-the-close-tests";

std::string text_frame(std::string_view text) {
  return WsClient::client_frame(0x1, true, text);
}

std::string nested_arrays(std::size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

std::string many_topics(int count) {
  std::string names;
  for (int i = 0; i < count; ++i) {
    if (i > 0) names += ',';
    names += "\"t" + std::to_string(i) + "\"";
  }
  return R"({"subscribe":[)" + names + "]}";
}

std::string garbage(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = char((i * 131 + 7) % 251);
  return bytes;
}

class LiveClose : public ::testing::Test {
 protected:
  void SetUp() override {
    write_paired_phones(home_.path(), {{"0000000000c1", kToken, true, 1700000000, "", 0, "", ""}});
    daemon_ = std::make_unique<Daemon>(home_.path());
    ASSERT_TRUE(daemon_->wait_ready(loopback::kDefaultPhonePort)) << daemon_->process().err();
  }

  std::unique_ptr<WsClient> open_live() {
    WsClient::Options options;
    options.headers = {{"authorization", std::string("Bearer ") + kToken}};
    auto client = WsClient::connect(loopback::kDefaultPhonePort, "/ws/live", options);
    EXPECT_TRUE(client) << (client ? "" : client.error().message);
    return client ? std::move(*client) : nullptr;
  }

  testing::TempDir home_;
  std::unique_ptr<Daemon> daemon_;
};

TEST_F(LiveClose, EndsWhatItCannotTakeWithTheProtocolsStatus) {
  struct Case {
    const char* name;
    std::string input;
    uint16_t code;
  };
  for (const auto& c : std::vector<Case>{
           // Text that is JSON too deep to read is not what this channel's text holds.
           {"deep JSON", text_frame(nested_arrays(32'768)), 1007},
           // The phone speaks text only.
           {"binary garbage", WsClient::client_frame(0x2, true, garbage(4096)), 1003},
           // More topics than there are.
           {"3,000 topics", text_frame(many_topics(3000)), 1008},
       }) {
    SCOPED_TRACE(c.name);
    auto live = open_live();
    ASSERT_TRUE(live);
    // The daemon may close before it has read everything sent.
    (void)live->send_raw(c.input);
    auto ending = live->wait_ended(10s);
    ASSERT_TRUE(ending) << "the channel is still open";
    EXPECT_TRUE(ending->close_received) << ending->error;
    EXPECT_EQ(ending->close_code, c.code);
  }
  EXPECT_FALSE(daemon_->process().wait_exit(0ms));
}

TEST_F(LiveClose, GoesOnPastTextItIgnores) {
  auto live = open_live();
  ASSERT_TRUE(live);
  for (const std::string& text :
       {std::string("not json"), std::string("[1,2]"), nested_arrays(200),
        std::string(R"({"subscribe":["system","system","nope",7],"refresh":"x"})")}) {
    ASSERT_TRUE(live->send_text(text));
  }
  // The channel goes on: the system topic or a heartbeat arrives over it.
  auto next = live->next(10s);
  ASSERT_TRUE(next);
  EXPECT_FALSE(live->ended());
}

}  // namespace
}  // namespace tavlo::e2e
