// POST /api/mac-app/open through the real daemon, run from a bundle whose app is a script: an
// app that ends as it starts is a failure the phone hears of, and one that keeps running is
// opened.

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "tests/e2e/paired_home.h"
#include "tests/phone/https_client.h"
#include "tests/support/files.h"
#include "tests/support/programs.h"
#include "tests/support/temp_home.h"
#include "tests/support/wait.h"

namespace tavlo::e2e {
namespace {

namespace fs = std::filesystem;

constexpr const char* kToken = "phone-token-for-the-open-tests";

TEST(MacAppOpen, AnAppThatEndsAsItStartsIsAFailureAndOneThatRunsIsOpened) {
  testing::TempDir home;
  write_paired_phones(home.path(), {{"a1b2c3d4e5f60718", kToken, true, 1700000000}});
  fs::path macos = fs::path(home.path()) / "T.app/Contents/MacOS";
  fs::create_directories(macos);
  fs::copy_file(testing::tavlod_path(), macos / "tavlod");
  auto app = [&](const std::string& script) {
    testing::writeText(macos / "Tavlo", "#!/bin/sh\n" + script + "\n");
    fs::permissions(macos / "Tavlo", fs::perms::owner_all);
  };
  testing::Daemon daemon((macos / "tavlod").string(), home.path(), {}, {});
  ASSERT_TRUE(daemon.wait_ready(loopback::kDefaultPhonePort));
  auto open = [&] {
    auto phone = phone::HttpsClient::connect_tls(loopback::kDefaultPhonePort);
    if (!phone) return phone::HttpReply{};
    auto reply = (*phone)->request("POST", "/api/mac-app/open",
                                   {{"authorization", std::string("Bearer ") + kToken}});
    return reply ? *reply : phone::HttpReply{};
  };

  // As the app does without a display to show on.
  app("exit 1");
  auto failed = open();
  EXPECT_EQ(failed.status, 500u);
  EXPECT_EQ(failed.body, R"({"error":"The Mac couldn't open Tavlo. Open it from Applications."})");
  EXPECT_TRUE(daemon.process().wait_for_out("ended as it started (exit status 1)"));

  // A copy that finds another running hands over and ends with 0: the app is open.
  app("exit 0");
  EXPECT_EQ(open().body, R"({"ok":true})");

  const std::string pid_file = home.path() + "/app.pid";
  app("echo $$ > '" + pid_file + "'\nexec sleep 600");
  EXPECT_EQ(open().body, R"({"ok":true})");
  ASSERT_TRUE(testing::eventually([&] { return !testing::readText(pid_file).empty(); }));
  ::kill(std::stoi(testing::readText(pid_file)), SIGKILL);
}

}  // namespace
}  // namespace tavlo::e2e
