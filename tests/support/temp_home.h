#pragma once

// Temporary folders for one test: a plain one, and a home folder that HOME points at, so the
// programs' files and logs land where the test can read them. Each is removed with everything in
// it at the end.

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "tests/support/files.h"

namespace tavlo::testing {

// A new empty folder under /tmp.
class TempDir {
 public:
  TempDir() {
    char pattern[] = "/tmp/tavlo-test-XXXXXX";
    path_ = ::mkdtemp(pattern);
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A new home folder holding Library/Logs (unless `withLogs` is false), with HOME pointed at it
// for this process and the children it starts from now on.
class TempHome {
 public:
  explicit TempHome(bool withLogs = true) {
    if (withLogs) std::filesystem::create_directories(logPath().parent_path());
    ::setenv("HOME", path().c_str(), 1);
  }

  const std::string& path() const { return folder_.path(); }
  std::filesystem::path logPath() const { return path() + "/Library/Logs/Tavlo.log"; }
  std::string logText() const { return readText(logPath()); }

 private:
  TempDir folder_;
};

}  // namespace tavlo::testing
