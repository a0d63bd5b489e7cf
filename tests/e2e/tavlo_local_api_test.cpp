// The real Tavlo program serves its local API with the access code it gets from the daemon in its
// own bundle.

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tests/e2e/app_bundle.h"
#include "tests/support/raw_http.h"
#include "tests/support/temp_home.h"

namespace tavlo {
namespace {

using namespace std::chrono_literals;

// The tests launch the program from a bundle, send raw HTTP requests to its fixed port and compare
// whole responses byte for byte, so header order and spacing count too. Both bodies are 21 bytes
// long, which is why the two lengths agree.
const std::string kForbidden =
    "HTTP/1.1 403 Forbidden\r\nContent-Type: application/json\r\nContent-Length: 21\r\n"
    "X-Served-By: Tavlo\r\nConnection: close\r\n\r\n{\"error\":\"forbidden\"}";
const std::string kNotFound =
    "HTTP/1.1 404 Not Found\r\nContent-Type: application/json\r\nContent-Length: 21\r\n"
    "X-Served-By: Tavlo\r\nConnection: close\r\n\r\n{\"error\":\"not found\"}";

// Nothing waits for the port after a launch, so the 30 seconds also cover the program's startup.
// Reading goes on until the server closes, so every request needs a connection of its own. The
// text returned on failure equals neither expected response.
std::string ask(const std::string& request) {
  int fd = testing::connectLoopback(8781, 30s);
  if (fd < 0) return "no connection";
  testing::sendAll(fd, request);
  std::string answer = testing::receiveAll(fd).bytes;
  ::close(fd);
  return answer;
}

TEST(TavloLocalAPI, ServesWithTheCodeFromTheBundledDaemon) {
  testing::TempHome home;
  testing::AppBundle bundle(home.path(), R"([ "$1" = access-code ] && echo e2e-c0de)");
  bundle.launch();

  EXPECT_EQ(ask("GET /api/nothing HTTP/1.1\r\nHost: 127.0.0.1:8781\r\n\r\n"), kForbidden);
  EXPECT_EQ(
      ask("GET /api/nothing HTTP/1.1\r\nHost: 127.0.0.1:8781\r\nX-Access-Code: wrong\r\n\r\n"),
      kForbidden);
  // The path doesn't exist, so 404 means the code was accepted; the same path gave 403 without it.
  EXPECT_EQ(
      ask("GET /api/nothing HTTP/1.1\r\nHost: 127.0.0.1:8781\r\nX-Access-Code: e2e-c0de\r\n\r\n"),
      kNotFound);
  EXPECT_EQ(testing::countOf(home.logText(), "  local API listening on 127.0.0.1:8781\n"), 1);
}

TEST(TavloLocalAPI, RefusesEverythingWithoutADaemonInTheBundle) {
  testing::TempHome home;
  // With no daemon to supply a code, the program still listens and answers, but refuses even the
  // code that works above.
  testing::AppBundle bundle(home.path(), "");
  bundle.launch();

  EXPECT_EQ(
      ask("GET /api/nothing HTTP/1.1\r\nHost: 127.0.0.1:8781\r\nX-Access-Code: e2e-c0de\r\n\r\n"),
      kForbidden);
  EXPECT_EQ(
      testing::countOf(home.logText(),
                       "  no bundled tavlod: no access code, so the server can't reach this app\n"),
      1);
}

}  // namespace
}  // namespace tavlo
