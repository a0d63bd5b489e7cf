// A client that opens many connections and sends nothing cannot take the daemon from the others:
// the daemon as launchd starts it, with 256 descriptors.

#include <sys/resource.h>

#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e/paired_home.h"
#include "tests/phone/https_client.h"
#include "tests/support/programs.h"
#include "tests/support/temp_home.h"
#include "tests/support/wait.h"

namespace tavlo::e2e {
namespace {

using phone::HttpsClient;
using testing::Daemon;
using testing::tavlod_path;
using testing::TempDir;

TEST(ConnectionLimits, IdleConnectionsFromOneAddressLeaveHealthAndAPairedPhoneAnswered) {
  TempDir home;
  const std::string token = "e2e-bearer-token";
  write_paired_phones(home.path(), {{"0000000000e2", token, true, 4102444800, "", 0, "", ""}});
  Daemon daemon("/usr/bin/prlimit", home.path(), {}, {"--nofile=256:256", tavlod_path()});
  ASSERT_TRUE(daemon.wait_ready(loopback::kDefaultPhonePort))
      << daemon.process().out() << daemon.process().err();

  // Connections that finish the handshake and then say nothing, as many as the client can open.
  rlimit own{};
  ::getrlimit(RLIMIT_NOFILE, &own);
  own.rlim_cur = own.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &own);
  std::vector<std::unique_ptr<HttpsClient>> idle;
  for (int i = 0; i < 300; ++i) {
    auto connection = HttpsClient::connect_tls(loopback::kDefaultPhonePort);
    if (connection) idle.push_back(std::move(*connection));
  }
  // The daemon kept a few and turned the rest away at once, instead of holding them all.
  EXPECT_FALSE(idle.empty());
  EXPECT_LT(idle.size(), 100u);

  HttpsClient::TlsOptions elsewhere;
  elsewhere.source = "127.0.0.2";
  auto monitor = HttpsClient::connect_tls(loopback::kDefaultPhonePort, elsewhere);
  ASSERT_TRUE(monitor) << monitor.error().message;
  auto health = (*monitor)->request("GET", "/health");
  ASSERT_TRUE(health) << health.error().message;
  EXPECT_EQ(health->status, 200u);

  elsewhere.source = "127.0.0.3";
  auto phone = HttpsClient::connect_tls(loopback::kDefaultPhonePort, elsewhere);
  ASSERT_TRUE(phone) << phone.error().message;
  auto devices = (*phone)->request("GET", "/api/devices", {{"Authorization", "Bearer " + token}});
  ASSERT_TRUE(devices) << devices.error().message;
  EXPECT_EQ(devices->status, 200u) << devices->body;

  EXPECT_FALSE(daemon.process().wait_exit(std::chrono::milliseconds(0)));
}

// Strangers from several addresses that ask once and then say nothing more cannot keep a paired
// phone from elsewhere out: once the daemon is nearly full it keeps no stranger's connection past
// its answer, while the phone keeps its own.
TEST(ConnectionLimits, StrangersIdlingAfterAnAnswerLeaveRoomForAPairedPhone) {
  TempDir home;
  const std::string token = "e2e-bearer-token";
  write_paired_phones(home.path(), {{"0000000000e3", token, true, 4102444800, "", 0, "", ""}});
  // 256 descriptors: room for 80 phone connections, 32 from one address.
  Daemon daemon("/usr/bin/prlimit", home.path(), {}, {"--nofile=256:256", tavlod_path()});
  ASSERT_TRUE(daemon.wait_ready(loopback::kDefaultPhonePort))
      << daemon.process().out() << daemon.process().err();

  // Three addresses' worth: more than the daemon has room for.
  std::vector<std::unique_ptr<HttpsClient>> strangers;
  for (const char* source : {"127.0.0.11", "127.0.0.12", "127.0.0.13"}) {
    HttpsClient::TlsOptions options;
    options.source = source;
    for (int i = 0; i < 32; ++i) {
      auto connection = HttpsClient::connect_tls(loopback::kDefaultPhonePort, options);
      if (!connection) continue;
      (void)(*connection)->request("GET", "/health");
      strangers.push_back(std::move(*connection));
    }
  }
  ASSERT_FALSE(strangers.empty());

  HttpsClient::TlsOptions elsewhere;
  elsewhere.source = "127.0.0.20";
  std::unique_ptr<HttpsClient> phone;
  // The places of the strangers it parted with are free once their connections have closed.
  ASSERT_TRUE(testing::eventually([&] {
    auto connection = HttpsClient::connect_tls(loopback::kDefaultPhonePort, elsewhere);
    if (!connection) return false;
    auto devices =
        (*connection)->request("GET", "/api/devices", {{"Authorization", "Bearer " + token}});
    if (!devices || devices->status != 200) return false;
    phone = std::move(*connection);
    return true;
  }));
  // The phone's connection is kept, nearly full as the daemon is.
  auto again = phone->request("GET", "/api/devices", {{"Authorization", "Bearer " + token}});
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(again->status, 200u);
  EXPECT_NE(again->header("connection"), "close");

  EXPECT_FALSE(daemon.process().wait_exit(std::chrono::milliseconds(0)));
}

}  // namespace
}  // namespace tavlo::e2e
