#pragma once

// Whole-file reads and writes and a counter of pieces of text, for tests that look at the files
// and logs the programs leave behind.

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <sys/types.h>

namespace tavlo::testing {

// The whole file `path`; empty when it cannot be read.
inline std::string readText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Writes `text` as the whole file `path`, creating its missing folders.
inline void writeText(const std::filesystem::path& path, std::string_view text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// How often `piece` occurs in `text`.
inline int countOf(const std::string& text, const std::string& piece) {
  int count = 0;
  for (auto at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++count;
  return count;
}

// The descriptors of process `pid` open on entries of `folder` (its files, named or not): a file
// without a name, which no listing of the folder shows, counts too.
inline std::vector<std::string> openIn(pid_t pid, const std::filesystem::path& folder) {
  std::vector<std::string> open;
  std::error_code ec;
  for (const auto& fd :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::string target = std::filesystem::read_symlink(fd.path(), ec).string();
    if (!ec && target.rfind(folder.string() + "/", 0) == 0) open.push_back(target);
  }
  return open;
}

}  // namespace tavlo::testing
