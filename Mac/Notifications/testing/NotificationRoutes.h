#pragma once

// The notification routes on a started local API of the test's own, over a temporary home folder
// (HOME) that holds a notification database, and requests to them with the access code.

#include <stdlib.h>

#include <filesystem>
#include <functional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "Mac/API/LocalAPI.h"
#include "Mac/Files/testing/FileRoutesTesting.h"
#include "Mac/Notifications/testing/NotificationDatabase.h"
#include "tests/support/temp_home.h"

namespace tavlo::testing {

class NotificationRoutesTest : public ::testing::Test {
 protected:
  // `home` names the home folder inside the temporary one; `routes`, when given, registers the
  // routes (a test may also add them later).
  explicit NotificationRoutesTest(const std::string& home,
                                  std::function<void(LocalAPI&)> routes = nullptr)
      : homePath_(makeHome(home)), database_(homePath_), api_(options()) {
    if (routes) routes(api_);
    api_.start();
  }

  static LocalAPI::Options options() {
    LocalAPI::Options options;
    options.port = loopback::kLocalApiPort;
    options.accessCode = [] { return std::string(kFilesCode); };
    return options;
  }

  // A home folder of this name in the temporary one, with HOME pointed at it and applications
  // looked up only in its own folder.
  std::string makeHome(const std::string& name) {
    std::string path = temporary_.path() + "/" + name;
    std::filesystem::create_directories(path + "/applications");
    std::filesystem::create_directories(path + "/system");
    std::filesystem::create_directories(path + "/Library/Logs");
    ::setenv("HOME", path.c_str(), 1);
    ::setenv("XDG_DATA_HOME", path.c_str(), 1);
    ::setenv("XDG_DATA_DIRS", (path + "/system").c_str(), 1);
    return path;
  }

  // An installed application with this desktop-file id and name.
  void install(const std::string& id, const std::string& name) {
    writeText(homePath_ + "/applications/" + id + ".desktop",
              "[Desktop Entry]\nType=Application\nName=" + name + "\nExec=/bin/true\n");
  }
  std::string entryPath(const std::string& id) const {
    return homePath_ + "/applications/" + id + ".desktop";
  }

  std::string logText() const { return readText(homePath_ + "/Library/Logs/Tavlo.log"); }

  Reply request(const std::string& method, const std::string& target,
                const std::string& body = "") {
    std::string bytes = method + " " + target +
                        " HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Access-Code: " + kFilesCode + "\r\n";
    if (!body.empty()) bytes += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    bytes += "\r\n" + body;
    return parseReply(roundTrip(loopback::kLocalApiPort, bytes).bytes);
  }
  Reply get(const std::string& target) { return request("GET", target); }
  Reply post(const std::string& target, const nlohmann::json& body) {
    return request("POST", target, body.dump());
  }

  TempDir temporary_;
  std::string homePath_;
  NotificationDatabase database_;
  LocalAPI api_;
};

}  // namespace tavlo::testing
