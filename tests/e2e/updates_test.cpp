// The real Tavlo program offers an update from its release feed to the phone, downloads it and,
// when the phone asks, installs it: with the stand-in updater that only records the install.

#include <chrono>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/crypto.h"
#include "tests/e2e/app_bundle.h"
#include "tests/support/raw_http.h"
#include "tests/support/temp_home.h"
#include "tests/support/wait.h"

namespace tavlo {
namespace {

using namespace std::chrono_literals;

std::string ask(const std::string& method) {
  int fd = testing::connectLoopback(8781, 30s);
  if (fd < 0) return "";
  testing::sendAll(
      fd,
      method + " /api/update HTTP/1.1\r\nHost: 127.0.0.1:8781\r\nX-Access-Code: e2e-c0de\r\n\r\n");
  std::string answer = testing::receiveAll(fd).bytes;
  ::close(fd);
  auto body = answer.find("\r\n\r\n");
  return body == std::string::npos ? "" : answer.substr(body + 4);
}

TEST(TavloUpdates, OffersDownloadsAndInstallsTheFeedsNewestReleaseWhenThePhoneAsks) {
  testing::TempHome home;
  testing::TempDir feed;
  testing::AppBundle bundle(home.path(), R"([ "$1" = access-code ] && echo e2e-c0de)");
  std::filesystem::copy_file(std::string(TAVLO_BUNDLE_BIN) + "/../Info.plist",
                             bundle.path() + "/Contents/Info.plist");
  std::string release = "the new version";
  testing::writeText(feed.path() + "/Tavlo-9.0.0.zip", release);
  testing::writeText(feed.path() + "/feed.json",
                     R"({"automaticallyDownloads": true, "releases": [{"version": "9.0.0",
                        "file": "Tavlo-9.0.0.zip", "sha256": ")" +
                         sha256_hex(release) + R"("}]})");
  ::setenv("TAVLO_UPDATER_FEED", (feed.path() + "/feed.json").c_str(), 1);
  bundle.launch();
  ::unsetenv("TAVLO_UPDATER_FEED");

  // The first status once the updater can check starts the check that finds and downloads 9.0.0.
  std::string status;
  ASSERT_TRUE(testing::eventually([&] {
    status = ask("GET");
    return status.find(R"("ready":true)") != std::string::npos;
  })) << status;
  EXPECT_EQ(status, R"({"current":"1.0.0","version":"9.0.0","ready":true,"downloading":false})");

  EXPECT_EQ(ask("POST"), R"({"ok":true})");
  std::string record = home.path() + "/Library/Caches/Tavlo/Updates/installed";
  ASSERT_TRUE(testing::eventually([&] { return std::filesystem::exists(record); }));
  EXPECT_EQ(testing::readText(record),
            "9.0.0 " + home.path() + "/Library/Caches/Tavlo/Updates/9.0.0/Tavlo-9.0.0.zip\n");
  EXPECT_EQ(testing::countOf(home.logText(), "updates: installing 9.0.0, as a phone asked"), 1);
}

}  // namespace
}  // namespace tavlo
