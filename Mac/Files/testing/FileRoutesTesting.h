#pragma once

// A started local API with the file routes on 127.0.0.1:8781 and a temporary home folder, plus
// helpers to build fixture trees and to send requests with the access code.

#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <linux/capability.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "Mac/API/LocalAPI.h"
#include "Mac/Files/FileRoutes.h"
#include "tests/support/raw_http.h"
#include "tests/support/temp_home.h"

namespace tavlo::testing {

inline constexpr const char* kFilesCode = "files-code-0123456789abcdefghijk";

// Takes away this thread's power to read, write and search past file modes (as root would), so
// that a mode of 000 refuses it as it refuses the user. Threads started afterwards inherit it.
class WithoutFileOverrides {
 public:
  WithoutFileOverrides() {
    header_.version = _LINUX_CAPABILITY_VERSION_3;
    ::syscall(SYS_capget, &header_, saved_);
    __user_cap_data_struct reduced[2] = {saved_[0], saved_[1]};
    for (int capability : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER}) {
      reduced[capability / 32].effective &= ~(1u << (capability % 32));
    }
    ::syscall(SYS_capset, &header_, reduced);
  }
  ~WithoutFileOverrides() { ::syscall(SYS_capset, &header_, saved_); }
  WithoutFileOverrides(const WithoutFileOverrides&) = delete;
  WithoutFileOverrides& operator=(const WithoutFileOverrides&) = delete;

 private:
  __user_cap_header_struct header_{};
  __user_cap_data_struct saved_[2]{};
};

struct Reply {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;

  nlohmann::json json() const { return nlohmann::json::parse(body, nullptr, false); }
  std::string header(const std::string& name) const {
    auto found = headers.find(name);
    return found == headers.end() ? "" : found->second;
  }
};

inline Reply parseReply(const std::string& bytes) {
  Reply reply;
  auto end = bytes.find("\r\n\r\n");
  if (end == std::string::npos) return reply;
  std::istringstream head(bytes.substr(0, end));
  std::string line;
  std::getline(head, line);
  if (line.size() > 12) reply.status = std::atoi(line.c_str() + 9);
  while (std::getline(head, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto colon = line.find(": ");
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    for (auto& c : name) c = char(std::tolower(static_cast<unsigned char>(c)));
    reply.headers[name] = line.substr(colon + 2);
  }
  reply.body = bytes.substr(end + 4);
  return reply;
}

// Percent-encodes a query value.
inline std::string encoded(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '/') {
      out += char(c);
    } else {
      char escape[4];
      std::snprintf(escape, sizeof escape, "%%%02X", c);
      out += escape;
    }
  }
  return out;
}

// Writes an executable shell script.
inline void writeScript(const std::string& path, const std::string& text) {
  writeText(path, "#!/bin/sh\n" + text);
  ::chmod(path.c_str(), 0755);
}

// The names in a folder (hidden ones included), sorted.
inline std::vector<std::string> namesIn(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

class FileRoutesTest : public ::testing::Test {
 protected:
  explicit FileRoutesTest(bool withoutOverrides = false)
      : tools_(home_.path() + "/tools"),
        temporary_(home_.path() + "/tmp"),
        withoutOverrides_(withoutOverrides),
        api_(options()) {
    FileRoutes::registerRoutes(api_);
    api_.start();
  }
  ~FileRoutesTest() override {
    ::unsetenv("TAVLO_TOOLS_DIR");
    ::unsetenv("TMPDIR");
  }

  LocalAPI::Options options() {
    std::filesystem::create_directories(tools_);
    std::filesystem::create_directories(temporary_);
    ::setenv("TAVLO_TOOLS_DIR", tools_.c_str(), 1);
    ::setenv("TMPDIR", temporary_.c_str(), 1);
    if (withoutOverrides_) drop_.emplace();
    LocalAPI::Options options;
    options.port = loopback::kLocalApiPort;
    options.accessCode = [] { return std::string(kFilesCode); };
    return options;
  }

  // A folder of the home folder, made fresh.
  std::string folder(const std::string& name) {
    std::string path = home_.path() + "/" + name;
    std::filesystem::create_directories(path);
    return path;
  }

  Reply request(const std::string& method, const std::string& target, const std::string& body = "",
                const std::string& extraHeaders = "") {
    std::string bytes = method + " " + target +
                        " HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Access-Code: " + kFilesCode + "\r\n" +
                        extraHeaders;
    if (!body.empty()) bytes += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    bytes += "\r\n" + body;
    return parseReply(roundTrip(loopback::kLocalApiPort, bytes).bytes);
  }
  Reply get(const std::string& target, const std::string& extraHeaders = "") {
    return request("GET", target, "", extraHeaders);
  }
  Reply post(const std::string& target, const nlohmann::json& body) {
    return request("POST", target, body.dump());
  }

  TempHome home_;
  std::string tools_;
  std::string temporary_;
  bool withoutOverrides_;
  std::optional<WithoutFileOverrides> drop_;
  LocalAPI api_;
};

// The same, with the server's threads unable to pass file modes (see WithoutFileOverrides).
class UnprivilegedFileRoutesTest : public FileRoutesTest {
 protected:
  UnprivilegedFileRoutesTest() : FileRoutesTest(true) {}
};

}  // namespace tavlo::testing
