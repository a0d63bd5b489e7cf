#pragma once

// Fake docker and brew for tests (tests/fixtures/devtools/fake-tool): a tools folder holding the
// chosen fakes, which TAVLO_TOOLS_DIR points the tools resolver at, and the folder of answer files
// they read. PATH is narrowed to the system's own folders, so a real docker or brew installed
// elsewhere on the machine is never found.

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/files.h"
#include "tests/support/temp_home.h"

namespace tavlod::devtools::testing {

class FakeTools {
 public:
  explicit FakeTools(const std::vector<std::string>& installed) {
    std::filesystem::create_directories(tools());
    for (const auto& name : installed) {
      std::filesystem::create_symlink(
          std::string(TAVLO_SOURCE_DIR) + "/tests/fixtures/devtools/fake-tool",
          tools() + "/" + name);
    }
    ::setenv("TAVLO_TOOLS_DIR", tools().c_str(), 1);
    ::setenv("FAKE_TOOLS_STATE", dir_.path().c_str(), 1);
    ::setenv("PATH", "/usr/bin:/bin", 1);
  }

  // What `tool` answers to `command` ("ps", "logs", "services-list", ...).
  void answer(const std::string& tool, const std::string& command, const std::string& out,
              int status = 0, const std::string& err = "") const {
    write(tool, command, "out", out);
    write(tool, command, "err", err);
    write(tool, command, "status", std::to_string(status));
  }
  // Makes `tool` wait `seconds` before it answers `command`.
  void delay(const std::string& tool, const std::string& command, int seconds) const {
    write(tool, command, "sleep", std::to_string(seconds));
  }
  // Makes `tool` wait before it answers `command` until `release` is called.
  void hold(const std::string& tool, const std::string& command) const {
    write(tool, command, "hold", "");
  }
  void release(const std::string& tool, const std::string& command) const {
    std::filesystem::remove(dir_.path() + "/" + tool + "." + command + ".hold");
  }
  // The argument lines of every call of `tool` so far.
  std::vector<std::string> calls(const std::string& tool) const {
    std::vector<std::string> lines;
    std::string text = tavlo::testing::readText(dir_.path() + "/" + tool + ".calls");
    for (std::size_t at = 0; at < text.size();) {
      auto end = text.find('\n', at);
      lines.push_back(text.substr(at, end - at));
      at = end == std::string::npos ? text.size() : end + 1;
    }
    return lines;
  }
  const std::string& state() const { return dir_.path(); }

 private:
  std::string tools() const { return dir_.path() + "/bin"; }
  void write(const std::string& tool, const std::string& command, const std::string& kind,
             const std::string& text) const {
    tavlo::testing::writeText(dir_.path() + "/" + tool + "." + command + "." + kind, text);
  }

  tavlo::testing::TempDir dir_;
};

}  // namespace tavlod::devtools::testing
