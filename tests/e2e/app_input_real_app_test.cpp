// The real Tavlo program against what a phone may send through the daemon: texts of a mebibyte
// in every place a route reads text leave it answering, and an upload cut off by a kill of the
// app leaves nothing behind once the app is back.

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/encoding.h"
#include "tests/e2e/app_bundle.h"
#include "tests/support/raw_http.h"
#include "tests/support/temp_home.h"
#include "tests/support/wait.h"

namespace tavlo {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr const char* kCode = "e2e-c0de";

struct Answer {
  int status = 0;
  std::string body;
};

Answer ask(const std::string& method, const std::string& target, const std::string& body = "") {
  int fd = testing::connectLoopback(8781, 30s);
  if (fd < 0) return {};
  std::string request = method + " " + target +
                        " HTTP/1.1\r\nHost: 127.0.0.1:8781\r\nX-Access-Code: " + kCode +
                        "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  testing::sendAll(fd, request);
  std::string reply = testing::receiveAll(fd).bytes;
  ::close(fd);
  Answer answer;
  if (reply.size() > 12 && reply.starts_with("HTTP/1.1 "))
    answer.status = std::stoi(reply.substr(9, 3));
  if (auto end = reply.find("\r\n\r\n"); end != std::string::npos)
    answer.body = reply.substr(end + 4);
  return answer;
}

// The app's routes that read a body or a query. Each gets a mebibyte under each of the keys the
// app's routes read text from, and a mebibyte that is no JSON at all.
struct Route {
  const char* method;
  const char* path;
};
const std::vector<Route> kTextRoutes = {
    {"POST", "/api/open"},
    {"GET", "/api/clipboard"},
    {"POST", "/api/clipboard"},
    {"POST", "/internal/clipboard-file"},
    {"GET", "/api/icon"},
    {"POST", "/api/apps/activate"},
    {"POST", "/api/apps/hide"},
    {"POST", "/api/apps/quit"},
    {"POST", "/api/apps/launch"},
    {"POST", "/api/sound"},
    {"POST", "/api/media"},
    {"GET", "/api/fs/list"},
    {"GET", "/api/fs/stat"},
    {"GET", "/api/fs/search"},
    {"GET", "/api/fs/thumb"},
    {"POST", "/api/fs/mkdir"},
    {"POST", "/api/fs/rename"},
    {"POST", "/api/fs/move"},
    {"POST", "/api/fs/copy"},
    {"POST", "/api/fs/trash"},
    {"POST", "/api/fs/reveal"},
    {"POST", "/api/fs/open"},
    {"POST", "/api/mac"},
    {"POST", "/api/power/mac"},
    {"POST", "/api/windows/action"},
    {"GET", "/api/notifications"},
    {"POST", "/api/notifications/act"},
    {"POST", "/api/notifications/open"},
    {"GET", "/api/screen/frame"},
    {"GET", "/api/screen/window"},
    {"POST", "/api/screen/virtual"},
    {"POST", "/api/screen/virtual/remove"},
    {"POST", "/api/input"},
    {"POST", "/api/displays"},
    {"POST", "/api/label"},
    {"POST", "/api/level"},
    {"POST", "/api/power"},
    {"POST", "/api/switch"},
    {"GET", "/api/terminal/suggest"},
    {"GET", "/api/backup"},
    {"POST", "/internal/pair-code"},
    {"POST", "/internal/pair-done"},
};
const std::vector<const char*> kTextKeys = {
    "path",   "paths",    "name",    "dir",    "to",      "target",  "text",
    "url",    "latest",   "q",       "action", "id",      "type",    "kind",
    "bundle", "bundleId", "session", "cwd",    "window",  "monitor", "input",
    "output", "label",    "key",     "code",   "message", "value",   "full"};

class AppInput : public ::testing::Test {
 protected:
  AppInput() : bundle_(home_.path(), std::string("[ \"$1\" = access-code ] && echo ") + kCode) {}

  bool answersState() { return ask("GET", "/api/state").status == 200; }

  testing::TempHome home_;
  testing::AppBundle bundle_;
};

TEST_F(AppInput, AMebibyteOfTextAnywhereLeavesTheAppAnswering) {
  bundle_.launch();
  ASSERT_TRUE(answersState());
  const std::string mib(1024 * 1024, 'a');
  const std::string link = "https://example.com/" + mib;
  for (const auto& route : kTextRoutes) {
    std::string method = route.method;
    if (method == "POST") EXPECT_GT(ask(method, route.path, mib).status, 0) << route.path;
    for (const char* key : kTextKeys) {
      Answer answer;
      if (method == "GET") {
        answer = ask(method, std::string(route.path) + "?" + key + "=" + percent_encode(link));
      } else {
        json value = std::string(key) == "paths" ? json::array({link}) : json(link);
        answer = ask(method, route.path, json{{key, value}}.dump());
      }
      EXPECT_GT(answer.status, 0) << method << " " << route.path << " " << key;
      // A 5xx may be the Mac failing (no display here); listed for a reader to judge.
      if (answer.status >= 500) {
        std::cout << method << " " << route.path << " " << key << ": " << answer.status << " "
                  << answer.body.substr(0, 120) << "\n";
      }
    }
    ASSERT_TRUE(answersState()) << "the app stopped answering after " << route.path;
  }
  // The streams, with their texts in the query.
  EXPECT_GT(ask("GET", "/api/fs/get?path=" + mib).status, 0);
  EXPECT_GT(
      ask("PUT", "/api/fs/put?dir=" + percent_encode(home_.path()) + "&name=" + mib, "x").status,
      0);
  EXPECT_TRUE(answersState());
}

// A FIFO or a huge file in an application folder is answered at once, and another icon request
// and the state after it are not held up.
TEST_F(AppInput, AnIconOfAPipeIsRefusedAtOnce) {
  std::string applications = home_.path() + "/.local/share/applications";
  std::filesystem::create_directories(applications);
  ASSERT_EQ(::mkfifo((applications + "/pipe.desktop").c_str(), 0600), 0);
  bundle_.launch();
  ASSERT_TRUE(answersState());
  for (int i = 0; i < 3; ++i) {
    Answer answer =
        ask("GET", "/api/icon?bundle=" + percent_encode(applications + "/pipe.desktop"));
    EXPECT_EQ(answer.status, 404);
    EXPECT_EQ(answer.body, R"({"error":"no icon"})");
  }
  EXPECT_TRUE(answersState());
}

// An upload under way when the app is killed leaves its hidden temporary file; the app's next
// start removes it.
TEST_F(AppInput, TheNextStartRemovesWhatAKilledUploadLeft) {
  std::string inbox = home_.path() + "/Inbox";
  std::filesystem::create_directories(inbox);
  auto& first = bundle_.launch();
  ASSERT_TRUE(answersState());
  int phone = testing::connectLoopback(8781, 30s);
  ASSERT_GE(phone, 0);
  testing::sendAll(phone,
                   "PUT /api/fs/put?dir=" + percent_encode(inbox) +
                       "&name=big.bin HTTP/1.1\r\nHost: 127.0.0.1:8781\r\nX-Access-Code: " + kCode +
                       "\r\nContent-Length: 100000000\r\n\r\n" + std::string(1024 * 1024, 'x'));
  auto leftover = [&] {
    for (const auto& entry : std::filesystem::directory_iterator(inbox)) {
      if (entry.path().filename().string().starts_with(".tavlo-upload-")) return true;
    }
    return false;
  };
  ASSERT_TRUE(testing::eventually([&] {
    return leftover() &&
           std::filesystem::file_size(*std::filesystem::directory_iterator(inbox)) >= 1024 * 1024;
  }));
  ::kill(first.pid(), SIGKILL);
  first.wait_exit();
  ::close(phone);
  ASSERT_TRUE(leftover()) << "a kill gives the app no chance to clean up";

  bundle_.launch();
  ASSERT_TRUE(answersState());
  EXPECT_TRUE(testing::eventually([&] { return !leftover(); }));
}

}  // namespace
}  // namespace tavlo
