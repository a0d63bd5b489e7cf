// What the running daemon answers before a request is whole: refusals that do not depend on the
// body go out at once, whatever body the request declares and never sends, and plain HTTP on the
// TLS port is told what the port speaks.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/clock.h"
#include "tests/e2e/paired_home.h"
#include "tests/phone/https_client.h"
#include "tests/support/programs.h"
#include "tests/support/raw_http.h"
#include "tests/support/temp_home.h"

namespace tavlo::e2e {
namespace {

using namespace std::chrono_literals;
using phone::HttpsClient;
using testing::Daemon;

constexpr const char* kToken = "phone-token-for-the-early-answers";
constexpr const char* kElevation = "elevation-for-the-early-answers";
// Far less than the 60 s a body may take to arrive: an answer that waited for the body it
// declared would miss it.
constexpr auto kAnswerWait = 10s;

class EarlyAnswers : public ::testing::Test {
 protected:
  void SetUp() override {
    int64_t now = int64_t(unix_now());
    write_paired_phones(home_.path(), {{"0000000000e7", kToken, true, now, "", 0, "", ""}});
    write_elevation_grants(home_.path(), {{kElevation, "0000000000e7", now + 3600, now}});
    daemon_ = std::make_unique<Daemon>(home_.path());
    ASSERT_TRUE(daemon_->wait_ready(loopback::kDefaultPhonePort)) << daemon_->process().err();
  }

  testing::TempDir home_;
  std::unique_ptr<Daemon> daemon_;
};

TEST_F(EarlyAnswers, RefusalsDoNotWaitForADeclaredBody) {
  const std::string bearer = std::string("Authorization: Bearer ") + kToken + "\r\n";
  struct Case {
    const char* name;
    std::string head;
    unsigned status;
  };
  for (const auto& c : std::vector<Case>{
           {"not paired", "POST /api/pair/nowhere HTTP/1.1\r\n", 401},
           {"elevation required", "POST /api/process HTTP/1.1\r\n" + bearer, 403},
           {"unknown container", "GET /api/dev/logs?id=a%2Fb HTTP/1.1\r\n" + bearer, 404},
           {"method not allowed", "PUT /api/devices HTTP/1.1\r\n" + bearer, 405},
       }) {
    SCOPED_TRACE(c.name);
    auto phone = HttpsClient::connect_tls(loopback::kDefaultPhonePort);
    ASSERT_TRUE(phone) << phone.error().message;
    auto reply = (*phone)->exchange_raw(c.head + "Host: 127.0.0.1\r\nContent-Length: 1000\r\n\r\n",
                                        kAnswerWait);
    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_EQ(reply->status, c.status) << reply->body;
  }
}

TEST_F(EarlyAnswers, PlainHttpOnTheTlsPortIsToldWhatThePortSpeaks) {
  auto received = testing::roundTrip(loopback::kDefaultPhonePort,
                                     "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_EQ(received.error, 0);
  const std::string& reply = received.bytes;
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 400 Bad Request\r\n")) << reply;
  EXPECT_NE(reply.find("\r\nConnection: close\r\n"), std::string::npos) << reply;
  EXPECT_NE(reply.find("\r\n\r\nThis port speaks HTTPS only"), std::string::npos) << reply;

  // A TLS client on the same port is served as ever.
  auto phone = HttpsClient::connect_tls(loopback::kDefaultPhonePort);
  ASSERT_TRUE(phone) << phone.error().message;
  auto health = (*phone)->request("GET", "/health");
  ASSERT_TRUE(health) << health.error().message;
  EXPECT_EQ(health->status, 200u);
}

}  // namespace
}  // namespace tavlo::e2e
