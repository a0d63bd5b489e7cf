// JSON bodies nested far deeper than any real document, sent to every kind of route of both real
// programs: the phone routes over HTTP/1.1 and HTTP/2 (open, authenticated, and forwarded to the
// app), the daemon's loopback routes and the app's local API. Each is refused with 400 and both
// programs stay up.

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/e2e/real_mac.h"
#include "tests/phone/h2_client.h"
#include "tests/support/raw_http.h"

namespace tavlo::e2e {
namespace {

using phone::HeaderList;
using phone::HttpReply;

constexpr const char* kInvalidJson = R"({"error":"invalid JSON"})";

// {"a":{"a":...0...}} 100,000 levels deep (600 KB), and 200,000 "[" that never close.
std::vector<std::pair<std::string, std::string>> deep_bodies() {
  std::string objects;
  for (int i = 0; i < 100'000; ++i) objects += R"({"a":)";
  objects += "0" + std::string(100'000, '}');
  return {{"100,000 objects", objects}, {"200,000 [", std::string(200'000, '[')}};
}

using Send = std::function<Result<HttpReply>(const std::string& method, const std::string& target,
                                             const HeaderList& headers, const std::string& body)>;

TEST(DeepJson, EveryRouteFamilyOfBothProgramsRefusesItAndStaysUp) {
  RealMac mac;
  ASSERT_TRUE(mac.ready());
  auto h1 = mac.phone();
  ASSERT_TRUE(h1);
  PairedPhone paired = pair_for_terminal_and_files(mac, *h1);
  ASSERT_FALSE(paired.elevation.empty());
  phone::Http2Client::Options options;
  options.pin = mac.pin();
  auto h2 = phone::Http2Client::connect(loopback::kDefaultPhonePort, options);
  ASSERT_TRUE(h2) << h2.error().message;
  ASSERT_EQ((*h2)->alpn(), "h2");

  auto over = [](auto* client) -> Send {
    return [client](const std::string& method, const std::string& target, const HeaderList& headers,
                    const std::string& body) {
      return client->request(method, target, headers, body);
    };
  };
  const HeaderList json_type = {{"content-type", "application/json"}};
  HeaderList authorised = paired.headers();
  authorised.emplace_back("content-type", "application/json");

  for (const auto& [shape, body] : deep_bodies()) {
    for (const auto& [protocol, send] : std::vector<std::pair<std::string, Send>>{
             {"HTTP/1.1", over(h1.get())}, {"HTTP/2", over(h2->get())}}) {
      // Open routes, a route behind the token, and one the daemon forwards to the app.
      for (const auto& [target, headers] :
           std::vector<std::pair<std::string, HeaderList>>{{"/api/pair/start", json_type},
                                                           {"/api/pair/finish", json_type},
                                                           {"/api/elevate", authorised},
                                                           {"/api/fs/mkdir", authorised}}) {
        auto reply = send("POST", target, headers, body);
        ASSERT_TRUE(reply) << protocol << " " << target << " " << shape << ": "
                           << reply.error().message;
        EXPECT_EQ(reply->status, 400u) << protocol << " " << target << " " << shape;
        EXPECT_EQ(reply->body, kInvalidJson) << protocol << " " << target << " " << shape;
      }
    }
    for (const char* target : {"/local/device-shell", "/local/app/hello"}) {
      auto reply = mac.local("POST", target, body);
      EXPECT_EQ(reply.status, 400u) << target << " " << shape;
      EXPECT_EQ(reply.body, kInvalidJson) << target << " " << shape;
    }
    int fd = testing::connectLoopback(loopback::kLocalApiPort);
    ASSERT_GE(fd, 0);
    testing::sendAll(fd, "POST /api/fs/mkdir HTTP/1.1\r\nHost: 127.0.0.1:8781\r\nX-Access-Code: " +
                             mac.access_code() + "\r\nContent-Length: " +
                             std::to_string(body.size()) + "\r\n\r\n" + body);
    std::string answer = testing::receiveAll(fd).bytes;
    ::close(fd);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 400 ")) << shape << ": " << answer.substr(0, 200);
    EXPECT_TRUE(answer.ends_with(kInvalidJson)) << shape << ": " << answer.substr(0, 200);
  }

  // Both programs are still there and still serve.
  auto health = (*h2)->request("GET", "/health");
  ASSERT_TRUE(health) << health.error().message;
  EXPECT_EQ(health->status, 200u);
  EXPECT_EQ(mac.local("GET", "/local/status").status, 200u);
  auto listed = h1->request("GET", "/api/fs/roots", paired.headers());
  ASSERT_TRUE(listed) << listed.error().message;
  EXPECT_EQ(listed->status, 200u) << listed->body;
  EXPECT_NE(mac.app().err().find("refused a JSON body nested deeper than"), std::string::npos);
}

}  // namespace
}  // namespace tavlo::e2e
