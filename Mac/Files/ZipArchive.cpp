/*
 * Writes a folder tree into a new ZIP file through libarchive. zipFolder opens the output and
 * turns the folders to leave out into device and inode pairs; add then writes one entry and calls
 * itself for each child, with writeData copying the contents of regular files. The first error
 * ends the whole walk and is the one returned. The archive has to be closed before its descriptor,
 * because closing it still writes.
 */
#include "Mac/Files/ZipArchive.h"

#include <cerrno>
#include <memory>

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Mac/Files/FileSystem.h"
#include "common/encoding.h"

namespace tavlo::files {
namespace {

constexpr std::size_t kReadChunk = 256 * 1024;

using ArchivePtr = std::unique_ptr<archive, int (*)(archive*)>;
using EntryPtr = std::unique_ptr<archive_entry, void (*)(archive_entry*)>;

Error archiveError(archive* a, const std::string& what) {
  // libarchive may have no message to give. The text is copied into the Error, so it outlives the
  // archive handle.
  const char* message = archive_error_string(a);
  return Error{what + ": " + (message ? message : "unknown error"), archive_errno(a)};
}

Result<void> writeData(archive* zip, const std::string& path) {
  // The entry was seen as a regular file earlier and may have been replaced since: O_NOFOLLOW
  // refuses a link and O_NONBLOCK keeps a pipe from blocking the open.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return Error{path + ": " + describe(errno), errno};
  std::unique_ptr<char[]> buffer(new char[kReadChunk]);
  Result<void> result;
  for (;;) {
    ssize_t n = ::read(fd, buffer.get(), kReadChunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      result = Error{path + ": " + describe(errno), errno};
      break;
    }
    if (n == 0) break;
    if (archive_write_data(zip, buffer.get(), std::size_t(n)) < 0) {
      result = archiveError(zip, path);
      break;
    }
  }
  ::close(fd);
  return result;
}

// A folder by its device and inode, so that any path to it is recognised.
struct FolderId {
  dev_t device;
  ino_t inode;
};

// Adds the entry at `path` under `name` (UTF-8), and everything below it for a folder. The top
// folder is followed when it is a link: that is the folder asked for.
Result<void> add(archive* zip, const std::string& path, const std::string& name, bool top,
                 const std::vector<FolderId>& leftOut) {
  struct stat info {};
  int statted = top ? ::stat(path.c_str(), &info) : ::lstat(path.c_str(), &info);
  if (statted != 0) return Error{path + ": " + describe(errno), errno};
  bool folder = S_ISDIR(info.st_mode);
  for (const FolderId& id : leftOut) {
    // Counts as success with nothing written, neither the folder's entry nor anything below it.
    if (folder && info.st_dev == id.device && info.st_ino == id.inode) return {};
  }
  if (!folder && !S_ISREG(info.st_mode) && !S_ISLNK(info.st_mode)) return {};

  EntryPtr entry(archive_entry_new(), archive_entry_free);
  archive_entry_copy_stat(entry.get(), &info);
  // The final slash is how a ZIP marks a folder: "Photos" is stored as "Photos/".
  archive_entry_set_pathname_utf8(entry.get(), folder ? (name + "/").c_str() : name.c_str());
  if (S_ISLNK(info.st_mode)) {
    auto target = linkTarget(path, info);
    if (!target) return Error{path + ": " + target.error().message, target.error().code};
    archive_entry_set_symlink_utf8(entry.get(), target->c_str());
    // lstat reports the length of the target as a link's size, but no file data follows this
    // header.
    archive_entry_set_size(entry.get(), 0);
  }
  // libarchive codes grow more negative with severity, so a mere warning passes and ARCHIVE_FAILED
  // or ARCHIVE_FATAL stops the walk.
  if (archive_write_header(zip, entry.get()) < ARCHIVE_WARN) return archiveError(zip, path);
  if (S_ISREG(info.st_mode)) {
    if (auto written = writeData(zip, path); !written) return written;
  }
  if (!folder) return {};

  // Stays open while the children are added, so the walk holds one descriptor for each level of
  // depth.
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(path.c_str()), ::closedir);
  if (!dir) return Error{path + ": " + describe(errno), errno};
  for (;;) {
    // readdir returns null both at the end and on failure, and errno alone tells them apart. It is
    // cleared on each round because adding a child may have set it.
    errno = 0;
    dirent* child = ::readdir(dir.get());
    if (!child) {
      if (errno != 0) return Error{path + ": " + describe(errno), errno};
      return {};
    }
    std::string_view childName = child->d_name;
    if (childName == "." || childName == "..") continue;
    auto added =
        add(zip, childOf(path, childName), name + "/" + utf8_lossy(childName), false, leftOut);
    if (!added) return added;
  }
}

}  // namespace

Result<void> zipFolder(const std::string& folder, const std::string& topName,
                       const std::string& archivePath, const std::vector<std::string>& leftOut) {
  std::vector<FolderId> leftOutIds;
  for (const auto& path : leftOut) {
    struct stat info {};
    // stat follows links, so a link names the folder it leads to. A path that cannot be examined
    // is passed over.
    if (::stat(path.c_str(), &info) == 0) leftOutIds.push_back({info.st_dev, info.st_ino});
  }
  ArchivePtr zip(archive_write_new(), archive_write_free);
  if (archive_write_set_format_zip(zip.get()) != ARCHIVE_OK) {
    return archiveError(zip.get(), "zip");
  }
  // O_EXCL makes an existing file an error instead of overwriting it. If a later step fails, the
  // partial file stays in place for the caller.
  int fd = ::open(archivePath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return Error{archivePath + ": " + describe(errno), errno};
  if (archive_write_open_fd(zip.get(), fd) != ARCHIVE_OK) {
    ::close(fd);
    return archiveError(zip.get(), archivePath);
  }
  auto added = add(zip.get(), folder, utf8_lossy(topName), true, leftOutIds);
  // Writes the ZIP's central directory, so it needs the descriptor still open, and its failure
  // means an unusable archive.
  bool closed = archive_write_close(zip.get()) == ARCHIVE_OK;
  Result<void> result = added;
  if (added && !closed) result = archiveError(zip.get(), archivePath);
  // A late write error can surface at close; it is reported unless an earlier error is already
  // held.
  if (::close(fd) != 0 && result) result = Error{archivePath + ": " + describe(errno), errno};
  return result;
}

}  // namespace tavlo::files
