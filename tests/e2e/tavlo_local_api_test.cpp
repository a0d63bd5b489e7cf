// The real Tavlo program serves its local API with the access code it gets from the daemon in its
// own bundle.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include "tests/e2e/raw_http.h"
#include "tests/e2e/temp_home.h"

extern char** environ;

namespace tavlo {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string kForbidden =
    "HTTP/1.1 403 Forbidden\r\nContent-Type: application/json\r\nContent-Length: 21\r\n"
    "X-Served-By: Tavlo\r\nConnection: close\r\n\r\n{\"error\":\"forbidden\"}";
const std::string kNotFound =
    "HTTP/1.1 404 Not Found\r\nContent-Type: application/json\r\nContent-Length: 21\r\n"
    "X-Served-By: Tavlo\r\nConnection: close\r\n\r\n{\"error\":\"not found\"}";

// A copy of the built app in a bundle of its own, with a fake daemon beside it when `daemon`
// holds a script.
class AppBundle {
 public:
  explicit AppBundle(const std::string& home, const std::string& daemon) {
    fs::path bin = fs::path(home) / "T.app/Contents/MacOS";
    fs::create_directories(bin);
    app_ = (bin / "Tavlo").string();
    fs::copy_file(fs::path(TAVLO_BUNDLE_BIN) / "Tavlo", app_);
    if (!daemon.empty()) {
      std::ofstream(bin / "tavlod") << "#!/bin/sh\n" << daemon << "\n";
      fs::permissions(bin / "tavlod", fs::perms::owner_all);
    }
  }
  ~AppBundle() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }

  void launch() {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    char* argv[] = {app_.data(), nullptr};
    ASSERT_EQ(::posix_spawn(&pid_, app_.c_str(), nullptr, nullptr, argv, environ), 0);
  }

 private:
  std::string app_;
  pid_t pid_ = 0;
};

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
  AppBundle bundle(home.path(), R"([ "$1" = access-code ] && echo e2e-c0de)");
  bundle.launch();

  EXPECT_EQ(ask("GET /api/nothing HTTP/1.1\r\nHost: 127.0.0.1:8781\r\n\r\n"), kForbidden);
  EXPECT_EQ(ask("GET /api/nothing HTTP/1.1\r\nX-Access-Code: wrong\r\n\r\n"), kForbidden);
  EXPECT_EQ(ask("GET /api/nothing HTTP/1.1\r\nX-Access-Code: e2e-c0de\r\n\r\n"), kNotFound);
  EXPECT_EQ(testing::countOf(home.logText(), "  local API listening on 127.0.0.1:8781\n"), 1);
}

TEST(TavloLocalAPI, RefusesEverythingWithoutADaemonInTheBundle) {
  testing::TempHome home;
  AppBundle bundle(home.path(), "");
  bundle.launch();

  EXPECT_EQ(ask("GET /api/nothing HTTP/1.1\r\nX-Access-Code: e2e-c0de\r\n\r\n"), kForbidden);
  EXPECT_EQ(
      testing::countOf(home.logText(),
                       "  no bundled tavlod: no access code, so the server can't reach this app\n"),
      1);
}

}  // namespace
}  // namespace tavlo
