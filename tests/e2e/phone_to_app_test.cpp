// A paired phone reaches the real Tavlo app through the real daemon.

#include <tuple>

#include <gtest/gtest.h>

#include "tests/e2e/real_mac.h"

namespace tavlo::e2e {
namespace {

using phone::HeaderList;

TEST(PhoneToApp, UnroutedRequestsReachTheAppOnlyWithAValidToken) {
  RealMac mac;
  ASSERT_TRUE(mac.ready());
  auto phone = mac.phone();
  ASSERT_TRUE(phone);
  PairedPhone paired = pair(mac, *phone);
  ASSERT_FALSE(paired.token.empty());

  // The app answers: it took the daemon's access code, found no route and said so itself.
  for (const auto& [method, target, body] :
       {std::tuple{"GET", "/api/nothing-here", ""},
        std::tuple{"POST", "/api/nothing-here?x=1&q=a%20b", R"({"all":true})"}}) {
    HeaderList headers = paired.headers();
    if (*body) headers.push_back({"content-type", "application/json"});
    auto reply = phone->request(method, target, headers, body);
    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_EQ(reply->status, 404u) << target;
    EXPECT_EQ(reply->body, R"({"error":"not found"})") << target;
    EXPECT_EQ(reply->header("x-served-by"), "Tavlo") << target;
    EXPECT_EQ(reply->header("content-type"), "application/json") << target;
  }

  // Refused by the daemon before anything goes to the app.
  struct Refused {
    const char* target;
    HeaderList headers;
    unsigned status;
    const char* body;
  };
  for (const Refused& refused : {
           Refused{"/api/nothing-here", {}, 401, R"({"error":"not paired"})"},
           Refused{"/api/nothing-here",
                   {{"authorization", "Bearer not-a-token"}},
                   401,
                   R"({"error":"not paired"})"},
           // The app's routes for the daemon alone are never forwarded.
           Refused{"/internal/capabilities", paired.headers(), 404, R"({"error":"not found"})"},
       }) {
    auto reply = phone->request("GET", refused.target, refused.headers);
    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_EQ(reply->status, refused.status) << refused.target;
    EXPECT_EQ(reply->body, refused.body) << refused.target;
    EXPECT_EQ(reply->header("x-served-by"), std::nullopt) << refused.target;
    EXPECT_EQ(reply->header("cache-control"), "no-store") << refused.target;
  }

  // Once the app has quit, the phone hears that it isn't answering.
  EXPECT_EQ(mac.quit_app(), 0);
  auto reply = phone->request("GET", "/api/nothing-here", paired.headers());
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(reply->status, 502u);
  EXPECT_EQ(reply->body, kNotAnswering);
}

}  // namespace
}  // namespace tavlo::e2e
