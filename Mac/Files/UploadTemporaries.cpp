/*
 * Creates the temporaries that uploads are written to and removes the ones left behind. Creating
 * one registers its path in memory, writes its folder to the record on disk, then makes and locks
 * the file; releasing it undoes just the registration. A sweep passes over paths that are
 * registered here or locked by another holder. Two mutexes guard the shared state, and where both
 * are held recordMutex is taken before inFlightMutex.
 */
#include "Mac/Files/UploadTemporaries.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/files.h"
#include "common/json.h"

namespace tavlo::files {
namespace {

// The folders written down; the oldest go first beyond this many.
constexpr std::size_t kRecordedFolders = 64;
constexpr std::size_t kRecordLimit = 1024 * 1024;

std::mutex inFlightMutex;
std::set<std::string> inFlight;
// Serialises the record's read-modify-write in this process.
std::mutex recordMutex;

std::string recordPath() {
  return join_path(caches_dir(), "upload-folders");
}

std::vector<std::string> readRecord() {
  std::vector<std::string> folders;
  auto read = read_regular_file(recordPath(), {.max_bytes = kRecordLimit});
  if (read.status != ReadStatus::kOk) return folders;
  auto list = parse_json<nlohmann::json>(read.bytes);
  // A failed read, JSON of another shape and entries that are not strings give a shorter or empty
  // list, not an error.
  if (!list.is_array()) return folders;
  for (const auto& folder : list) {
    if (folder.is_string()) folders.push_back(folder.get<std::string>());
  }
  return folders;
}

void writeRecord(const std::vector<std::string>& folders) {
  if (!make_dirs(caches_dir(), 0700)) return;
  (void)write_file_atomic(
      recordPath(),
      nlohmann::json(folders).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), 0600);
}

void recordFolder(const std::string& folder) {
  std::lock_guard lock(recordMutex);
  auto folders = readRecord();
  // A folder already listed keeps its place; it does not move to the newest end.
  if (std::find(folders.begin(), folders.end(), folder) != folders.end()) return;
  folders.push_back(folder);
  // New folders are appended, so the front is the oldest: with 65 entries the first is dropped and
  // 64 stay.
  if (folders.size() > kRecordedFolders)
    folders.erase(folders.begin(), folders.end() - kRecordedFolders);
  writeRecord(folders);
}

bool isInFlight(const std::string& path) {
  std::lock_guard lock(inFlightMutex);
  return inFlight.count(path) > 0;
}

std::string folderOf(const std::string& path) {
  auto slash = path.rfind('/');
  // "/a" gives "/" and "/home/u/a" gives "/home/u".
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

int createUploadTemporary(const std::string& path) {
  {
    // Registered before the file exists, so a sweep in this process cannot take it between open
    // and flock. The scope ends before recordFolder, which locks recordMutex: holding both here
    // would reverse the sweep's lock order and could deadlock.
    std::lock_guard lock(inFlightMutex);
    inFlight.insert(path);
  }
  recordFolder(folderOf(path));
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) {
    // The release may change errno, and the caller is promised the one from open.
    int error = errno;
    releaseUploadTemporary(path);
    errno = error;
    return -1;
  }
  // Held until the descriptor is closed, by the upload or by the end of the process.
  (void)::flock(fd, LOCK_EX | LOCK_NB);
  return fd;
}

void releaseUploadTemporary(const std::string& path) {
  std::lock_guard lock(inFlightMutex);
  inFlight.erase(path);
}

void sweepUploadTemporaries(const std::string& folder) {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), ::closedir);
  if (!dir) return;
  // Names are collected first so that nothing is unlinked while the folder is still being read.
  std::vector<std::string> names;
  while (dirent* entry = ::readdir(dir.get())) {
    std::string_view name = entry->d_name;
    if (name.starts_with(kUploadPrefix)) names.emplace_back(name);
  }
  for (const auto& name : names) {
    std::string path = join_path(folder, name);
    if (isInFlight(path)) continue;
    // O_NONBLOCK keeps a pipe with a matching name from stalling the sweep; the S_ISREG test then
    // skips it.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    struct stat info {};
    if (fd.get() < 0 || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
    // A lock taken means its owner is gone: the kernel dropped the owner's with its process.
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;
    struct stat named {};
    // Only the file that was locked, not one put in its place meanwhile.
    if (::lstat(path.c_str(), &named) == 0 && named.st_ino == info.st_ino &&
        named.st_dev == info.st_dev)
      ::unlink(path.c_str());
  }
}

void sweepRecordedUploadFolders() {
  std::vector<std::string> folders;
  {
    std::lock_guard lock(recordMutex);
    folders = readRecord();
    if (folders.empty()) return;
    // Only the folders of uploads now under way stay written down.
    std::vector<std::string> kept;
    {
      std::lock_guard inFlightLock(inFlightMutex);
      for (const auto& path : inFlight) {
        std::string folder = folderOf(path);
        if (std::find(kept.begin(), kept.end(), folder) == kept.end()) kept.push_back(folder);
      }
    }
    writeRecord(kept);
  }
  // Works on the copy taken above with recordMutex released, so slow folders do not hold up new
  // uploads.
  for (const auto& folder : folders) sweepUploadTemporaries(folder);
}

}  // namespace tavlo::files
