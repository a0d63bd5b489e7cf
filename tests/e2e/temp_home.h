#pragma once

// A clean home folder for one test: HOME points at a new temporary folder holding Library/Logs,
// so the app's log lines land in a file the test can read. Removed again at the end.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

namespace tavlo::testing {

// The whole file `path`; empty when it cannot be read.
inline std::string readText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class TempHome {
 public:
  explicit TempHome(bool withLogs = true) {
    char pattern[] = "/tmp/tavlo-home-XXXXXX";
    path_ = ::mkdtemp(pattern);
    if (withLogs) std::filesystem::create_directories(logPath().parent_path());
    ::setenv("HOME", path_.c_str(), 1);
  }
  ~TempHome() { std::filesystem::remove_all(path_); }
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const std::string& path() const { return path_; }
  std::filesystem::path logPath() const { return path_ + "/Library/Logs/Tavlo.log"; }
  std::string logText() const { return readText(logPath()); }

 private:
  std::string path_;
};

// How often `piece` occurs in `text`.
inline int countOf(const std::string& text, const std::string& piece) {
  int count = 0;
  for (auto at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++count;
  return count;
}

// Writes `text` as the whole file `path`, creating its missing folders.
inline void writeText(const std::filesystem::path& path, std::string_view text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

}  // namespace tavlo::testing
