// The device changes the Mac app makes, on a home folder whose disk is full: a change that cannot
// be saved is answered 500 and not made, so that what the app was told is what a restart finds.

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/e2e/paired_home.h"
#include "tests/phone/https_client.h"
#include "tests/support/programs.h"
#include "tests/support/temp_home.h"

namespace tavlo::e2e {
namespace {

using testing::Daemon;
using testing::TempDir;
namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kToken = "token-of-the-phone-on-the-full-disk-000";
constexpr const char* kDeviceId = "0000000000d1";

// A home folder on a small file system of its own, mounted in a mount namespace that this test
// process (and the programs it starts) alone sees, so that the test can fill it.
class SmallHome {
 public:
  SmallHome() {
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", folder_.path().c_str(), "tmpfs", 0, "size=8m,mode=0700") != 0) {
      problem_ = std::strerror(errno);
      return;
    }
    mounted_ = true;
  }
  ~SmallHome() {
    if (mounted_) ::umount2(folder_.path().c_str(), MNT_DETACH);
  }

  bool mounted() const { return mounted_; }
  const std::string& problem() const { return problem_; }
  const std::string& path() const { return folder_.path(); }

  // Takes every free block, leaving no room for a single byte more.
  void fill() {
    int fd = ::open(filler().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    std::string block(64 * 1024, 'f');
    for (std::size_t piece = block.size(); piece > 0;) {
      if (::write(fd, block.data(), piece) < 0) {
        ASSERT_EQ(errno, ENOSPC) << std::strerror(errno);
        piece /= 2;
      }
    }
    ::close(fd);
  }
  void free() { fs::remove(filler()); }

 private:
  std::string filler() const { return path() + "/filler"; }

  TempDir folder_;
  bool mounted_ = false;
  std::string problem_;
};

class FullDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(home_.mounted()) << "no tmpfs home: " << home_.problem();
    write_paired_phones(home_.path(), {{kDeviceId, kToken, true, 1700000000, "", 0, "", ""}});
    code_ = access_code_of(home_.path());
    start();
  }

  void start() {
    daemon_.reset();
    daemon_ = std::make_unique<Daemon>(home_.path());
    ASSERT_TRUE(daemon_->wait_ready(loopback::kDefaultPhonePort)) << daemon_->process().err();
  }

  phone::HttpReply local(const std::string& target, const json& body) {
    auto client = phone::HttpsClient::connect_plain(loopback::kDaemonPort);
    if (!client) return {};
    auto reply = (*client)->request("POST", target, {{"x-access-code", code_}}, body.dump());
    return reply ? *reply : phone::HttpReply{};
  }
  json status() {
    auto client = phone::HttpsClient::connect_plain(loopback::kDaemonPort);
    if (!client) return nullptr;
    auto reply = (*client)->request("GET", "/local/status", {{"x-access-code", code_}});
    return reply ? json::parse(reply->body, nullptr, false) : json();
  }
  // The phone's own view: its device list, with its bearer token.
  unsigned phone_status() {
    auto client = phone::HttpsClient::connect_tls(loopback::kDefaultPhonePort);
    if (!client) return 0;
    auto reply = (*client)->request("GET", "/api/devices",
                                    {{"authorization", std::string("Bearer ") + kToken}});
    return reply ? reply->status : 0;
  }

  SmallHome home_;
  std::string code_;
  std::unique_ptr<Daemon> daemon_;
};

TEST_F(FullDisk, ARevokeOrSwitchThatCannotBeSavedIsAnswered500AndSurvivesNoRestart) {
  home_.fill();
  const std::string refusal = R"({"error":"couldn't save the change, so nothing was changed"})";
  auto switched = local("/local/device-shell", {{"id", kDeviceId}, {"on", false}});
  EXPECT_EQ(switched.status, 500u);
  EXPECT_EQ(switched.body, refusal);
  auto revoked = local("/local/device-revoke", {{"id", kDeviceId}});
  EXPECT_EQ(revoked.status, 500u);
  EXPECT_EQ(revoked.body, refusal);
  EXPECT_TRUE(daemon_->process().wait_for_out("device " + std::string(kDeviceId) +
                                              " stays paired: its removal could not be saved"));

  // What the app and the phone see now is what they saw before...
  json before = status();
  ASSERT_EQ(before["devices"].size(), 1u) << before;
  EXPECT_EQ(before["devices"][0]["shell"], true);
  EXPECT_EQ(phone_status(), 200u);

  // ... and what a restart finds, with room on the disk again.
  home_.free();
  start();
  json after = status();
  ASSERT_EQ(after["devices"].size(), 1u) << after;
  EXPECT_EQ(after["devices"][0]["shell"], true);
  EXPECT_EQ(phone_status(), 200u);

  // With room, both are made and kept.
  EXPECT_EQ(local("/local/device-shell", {{"id", kDeviceId}, {"on", false}}).status, 200u);
  start();
  EXPECT_EQ(status()["devices"][0]["shell"], false);
  EXPECT_EQ(local("/local/device-revoke", {{"id", kDeviceId}}).status, 200u);
  start();
  EXPECT_EQ(status()["devices"], json::array());
  EXPECT_EQ(phone_status(), 401u);
}

}  // namespace
}  // namespace tavlo::e2e
