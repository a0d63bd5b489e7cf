#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// Outside programs that more than one feature runs (the file API, the clipboard, the apps):
// always found through the tools resolver.
namespace tavlo {

// A search of the system's file index ("mdfind -onlyin <root> -name <q>").
struct IndexerAnswer {
  enum class Status {
    kNotInstalled,  // no indexer on this machine: the caller walks the folder instead
    kFailed,        // the indexer exists but could not be started
    kAnswered,
  };
  Status status = Status::kNotInstalled;
  // The first `limit` lines of its output, empty lines dropped.
  std::vector<std::string> paths;
};
IndexerAnswer searchIndex(const std::string& root, const std::string& query, std::size_t limit);

// Hands `path` to the desktop's opener ("xdg-open") without waiting for it; false when there is
// no opener or it could not be started.
bool openWithDesktop(const std::string& path);
// What the phone is told when `openWithDesktop` fails: nothing on the Mac could take it.
inline constexpr std::string_view kNoOpener = "no opener on this Mac";

}  // namespace tavlo
