/*
 * Moves, copies and inspects file-system entries with direct system calls, and turns failed calls
 * into errors that carry the errno value. A move first tries an atomic rename and falls back to
 * copy-then-delete when the two paths are on different file systems. Copying recurses: `copyEntry`
 * picks the method by entry type, and `copyFolder` calls it again for each child. A `created` flag
 * travels down with the outermost call, so cleanup in `copyNoReplace` knows whether the
 * destination is its own work.
 */
#include "Mac/Files/FileSystem.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tavlo::files {
namespace {

constexpr std::size_t kCopyChunk = 1024 * 1024;

Error failure(int errnoValue) {
  return Error{describe(errnoValue), errnoValue};
}

// Owns one descriptor and closes it on every return path. A negative value means nothing to close;
// copying is deleted because two owners would close the same number twice.
struct FileDescriptor {
  explicit FileDescriptor(int value) : fd(value) {}
  ~FileDescriptor() {
    if (fd >= 0) ::close(fd);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int fd;
};

// Both descriptors are used at their current offsets, which each successful call advances. If the
// kernel copy stops being possible midway, the read/write loop therefore carries on from the same
// point instead of starting over.
Result<void> copyContents(int from, int to) {
  for (;;) {
    ssize_t n = ::copy_file_range(from, nullptr, to, nullptr, kCopyChunk, 0);
    if (n == 0) return {};
    if (n > 0) continue;
    if (errno == EINTR) continue;
    // Not supported between these file systems (or not at all): copy by reading and writing.
    if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) {
      return failure(errno);
    }
    break;
  }
  std::unique_ptr<char[]> buffer(new char[kCopyChunk]);
  for (;;) {
    ssize_t n = ::read(from, buffer.get(), kCopyChunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failure(errno);
    if (n == 0) return {};
    // `write` may accept less than asked: with n = 1000 and a first write of 600, the next pass
    // sends the remaining 400 from offset 600.
    for (ssize_t written = 0; written < n;) {
      ssize_t w = ::write(to, buffer.get() + written, std::size_t(n - written));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return failure(errno);
      written += w;
    }
  }
}

// Each copy step sets `created` once it has made the entry at `to`, so that a failed copy removes
// only what it made.
Result<void> copyFile(const std::string& from, const std::string& to, const struct stat& info,
                      bool& created) {
  // O_NOFOLLOW makes the open fail if the entry has become a symbolic link since `copyEntry`
  // examined it.
  FileDescriptor source(::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (source.fd < 0) return failure(errno);
  FileDescriptor target(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                               info.st_mode & 07777));
  if (target.fd < 0) return failure(errno);
  created = true;
  if (auto copied = copyContents(source.fd, target.fd); !copied) return copied;
  ::fchmod(target.fd, info.st_mode & 07777);
  // Set after the contents, since writing would update the modification time again.
  const timespec times[2] = {info.st_atim, info.st_mtim};
  ::futimens(target.fd, times);
  // Closed by hand because some write errors surface only here, and the destructor would discard
  // them. Setting `fd` to -1 stops the destructor from closing it a second time.
  if (::close(target.fd) != 0) {
    target.fd = -1;
    return failure(errno);
  }
  target.fd = -1;
  return {};
}

Result<void> copyEntry(const std::string& from, const std::string& to, bool& created);

Result<void> copyFolder(const std::string& from, const std::string& to, const struct stat& info,
                        bool& created) {
  // Made writable for the copy; the source's mode is applied once the contents are in.
  if (::mkdir(to.c_str(), (info.st_mode & 07777) | S_IRWXU) != 0) return failure(errno);
  created = true;
  std::unique_ptr<DIR, int (*)(DIR*)> folder(::opendir(from.c_str()), ::closedir);
  if (!folder) return failure(errno);
  for (;;) {
    // `readdir` returns null both at the end and on error; only a changed errno tells them apart,
    // so it is cleared before each call.
    errno = 0;
    dirent* entry = ::readdir(folder.get());
    if (!entry) {
      if (errno != 0) return failure(errno);
      break;
    }
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    // Not read afterwards: this folder's own `created` is already true, so a failure below leads
    // to removal of the whole tree from the top.
    bool inner = false;
    if (auto copied = copyEntry(childOf(from, name), childOf(to, name), inner); !copied) {
      return copied;
    }
  }
  ::chmod(to.c_str(), info.st_mode & 07777);
  // Adding children changes the folder's modification time, so the times are restored last.
  const timespec times[2] = {info.st_atim, info.st_mtim};
  ::utimensat(AT_FDCWD, to.c_str(), times, AT_SYMLINK_NOFOLLOW);
  return {};
}

// Uses `lstat`, so a link is recreated as a link, even when it points to a folder, and the
// recursion never descends through it.
Result<void> copyEntry(const std::string& from, const std::string& to, bool& created) {
  struct stat info {};
  if (::lstat(from.c_str(), &info) != 0) return failure(errno);
  if (S_ISDIR(info.st_mode)) return copyFolder(from, to, info, created);
  if (S_ISREG(info.st_mode)) return copyFile(from, to, info, created);
  if (S_ISLNK(info.st_mode)) {
    auto target = linkTarget(from, info);
    if (!target) return target.error();
    if (::symlink(target->c_str(), to.c_str()) != 0) return failure(errno);
    created = true;
    return {};
  }
  if (S_ISFIFO(info.st_mode)) {
    if (::mkfifo(to.c_str(), info.st_mode & 07777) != 0) return failure(errno);
    created = true;
    return {};
  }
  // Sockets and device nodes are not copied.
  return failure(ENOTSUP);
}

// The error code overload keeps a failed cleanup from throwing or hiding the copy error that the
// caller reports.
void removeQuietly(const std::string& path) {
  std::error_code ignored;
  std::filesystem::remove_all(path, ignored);
}

}  // namespace

bool exists(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

Result<std::string> linkTarget(const std::string& path, const struct stat& info) {
  // A link's size is the length of its target; some file systems report 0.
  std::string target(std::size_t(info.st_size > 0 ? info.st_size : PATH_MAX) + 1, '\0');
  ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
  if (n < 0) return failure(errno);
  // `readlink` adds no terminator and returns the length: for the target "../a" the buffer holds 5
  // bytes and is cut to 4.
  target.resize(std::size_t(n));
  return target;
}

std::string describe(int errnoValue) {
  return std::strerror(errnoValue);
}

// Trailing slashes are dropped first, so "/a/b/" gives "b" and "//" gives "/".
std::string lastComponent(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/" || path.empty()) return "/";
  auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// "/a/b" gives "/a", while "/a" has its only slash at 0 and gives "/". Trailing slashes are not
// trimmed here.
std::string parentOf(std::string_view path) {
  auto slash = path.rfind('/');
  if (slash == std::string_view::npos || slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

std::string childOf(std::string_view folder, std::string_view name) {
  std::string out(folder);
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

Result<void> moveNoReplace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  int err = errno;
  if (err == EINVAL && !exists(to)) {
    // A file system without RENAME_NOREPLACE; the same call also refuses moving a folder into
    // itself, which plain rename refuses as well.
    if (::rename(from.c_str(), to.c_str()) == 0) return {};
    err = errno;
  }
  // Only a cross-device error leads to copying; others, such as EEXIST, go back to the caller.
  if (err != EXDEV) return failure(err);
  if (auto copied = copyNoReplace(from, to); !copied) return copied;
  // The source is deleted only after a complete copy. If deletion fails, the error is returned and
  // the finished copy stays at `to`.
  std::error_code removed;
  std::filesystem::remove_all(from, removed);
  if (removed) return failure(removed.value());
  return {};
}

Result<void> copyNoReplace(const std::string& from, const std::string& to) {
  bool created = false;
  auto copied = copyEntry(from, to, created);
  // When `to` was already occupied, `created` is still false and the existing entry is left alone.
  if (!copied && created) removeQuietly(to);
  return copied;
}

bool isSameOrInside(const std::string& path, const std::string& folder) {
  std::unique_ptr<char, void (*)(void*)> realPath(::realpath(path.c_str(), nullptr), std::free);
  std::unique_ptr<char, void (*)(void*)> realFolder(::realpath(folder.c_str(), nullptr), std::free);
  // `realpath` fails for a path that does not exist, so an unresolvable path counts as not inside.
  if (!realPath || !realFolder) return false;
  std::string_view inner = realPath.get();
  std::string_view outer = realFolder.get();
  if (inner == outer) return true;
  // The root needs its own case: it already ends in the slash that the check below expects after
  // the folder's name.
  if (outer == "/") return true;
  // The slash check keeps "/a/bc" from counting as inside "/a/b", though the prefix matches.
  return inner.size() > outer.size() && inner.substr(0, outer.size()) == outer &&
         inner[outer.size()] == '/';
}

}  // namespace tavlo::files
