/*
 * Builds folder paths from the home folder and creates folders, reads files and writes them
 * through direct system calls, with failures reported from errno. The path helpers look at text
 * alone. A write goes to a temporary file that takes the target's name only after its bytes are
 * flushed. Reading has a plain form for whole files and a guarded form that checks the opened
 * descriptor and caps the size. errno is taken before any clean-up call that could overwrite it.
 */
#include "common/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <vector>

#include "common/crypto.h"
#include "common/encoding.h"

namespace tavlo {

std::string home_dir() {
  const char* home = std::getenv("HOME");
  // The null test comes first, as a string_view cannot be made from a null pointer.
  if (!home || !is_valid_utf8(home)) return "";
  return home;
}

std::string descriptor_path(int fd) {
  return "/proc/self/fd/" + std::to_string(fd);
}

std::string join_path(std::string_view folder, std::string_view relative) {
  // Without this, `out.back()` would be called on an empty string.
  if (folder.empty()) return std::string(relative);
  std::string out(folder);
  if (out.back() != '/') out += '/';
  out.append(relative);
  return out;
}

// "/a/./b/../c/" collects a and b, drops b at "..", adds c and gives "/a/c".
std::string standardise_path(std::string_view absolute) {
  std::vector<std::string_view> components;
  while (!absolute.empty()) {
    auto slash = absolute.find('/');
    std::string_view component = absolute.substr(0, slash);
    absolute.remove_prefix(slash == std::string_view::npos ? absolute.size() : slash + 1);
    if (component.empty() || component == ".") continue;
    if (component == "..") {
      // At the root there is nothing to take back, so "/../x" gives "/x".
      if (!components.empty()) components.pop_back();
      continue;
    }
    components.push_back(component);
  }
  std::string out;
  for (auto component : components) {
    out += '/';
    out += component;
  }
  return out.empty() ? "/" : out;
}

// `fd` must not be the descriptor already held, which would be closed and then kept.
void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

std::string app_support_dir() {
  return join_path(home_dir(), "Library/Application Support/Tavlo");
}
std::string logs_dir() {
  return join_path(home_dir(), "Library/Logs");
}
std::string caches_dir() {
  return join_path(home_dir(), "Library/Caches/Tavlo");
}

Result<void> make_dirs(const std::string& path, mode_t mode) {
  if (path.empty()) return {};
  std::string partial;
  std::size_t pos = 0;
  while (pos != std::string::npos) {
    // Searching from `pos + 1` passes over a leading "/": "/a/b" makes "/a", then "/a/b" once no
    // slash is left.
    pos = path.find('/', pos + 1);
    partial = path.substr(0, pos);
    if (partial.empty()) continue;
    // EEXIST also covers a folder that another process made first. It says nothing about the kind
    // of entry, which the check after the loop settles for the full path.
    if (::mkdir(partial.c_str(), mode) != 0 && errno != EEXIST) {
      return system_error("could not create " + partial, errno);
    }
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return system_error("could not create " + path, errno);
  if (!S_ISDIR(st.st_mode)) return system_error("could not create " + path, ENOTDIR);
  return {};
}

namespace {

// A single write may take only part of the bytes, so the rest is offered again until none is left.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(std::size_t(n));
  }
  return true;
}

}  // namespace

Result<void> write_file_atomic(const std::string& path, std::string_view bytes, mode_t mode) {
  std::string folder = ".";
  if (auto slash = path.rfind('/'); slash != std::string::npos)
    folder = slash == 0 ? "/" : path.substr(0, slash);
  // The temporary file sits in the target's folder because a rename cannot cross file systems; the
  // random suffix keeps concurrent writers apart.
  std::string temp = path + ".tmp-" + hex_lower(random_bytes(6));
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return system_error("could not write " + path, errno);
  // The umask may have narrowed the mode given to open, so fchmod sets it exactly. The flush must
  // come before the rename, or a crash could leave the new name on incomplete data.
  if (::fchmod(fd, mode) != 0 || !write_all(fd, bytes) || ::fsync(fd) != 0) {
    int e = errno;
    ::close(fd);
    ::unlink(temp.c_str());
    return system_error("could not write " + path, e);
  }
  // Closing can still report a failed write, so the target is not replaced until it succeeds.
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(temp.c_str());
    return system_error("could not write " + path, e);
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(temp.c_str());
    return system_error("could not write " + path, e);
  }
  // Flushing the folder makes the rename itself durable. The new file is already in place, so a
  // failure here is not reported.
  int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
}

bool size_is_honest(int fd, uint64_t reported_size) {
  if (reported_size > 0) return true;
  char byte;
  ssize_t n;
  do {
    // pread leaves the file position where it was for the caller. A read error counts as honest,
    // as no byte came.
    n = ::pread(fd, &byte, 1, 0);
  } while (n < 0 && errno == EINTR);
  return n <= 0;
}

ReadResult read_file(const std::string& path) {
  ReadResult result;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    result.status = errno == ENOENT ? ReadStatus::kNotFound : ReadStatus::kError;
    result.error = system_error("could not read " + path, errno);
    return result;
  }
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Bytes gathered before the error stay in `result`, so callers must look at the status
      // first.
      result.status = ReadStatus::kError;
      result.error = system_error("could not read " + path, errno);
      ::close(fd);
      return result;
    }
    if (n == 0) break;
    result.bytes.append(buffer, std::size_t(n));
  }
  ::close(fd);
  result.status = ReadStatus::kOk;
  return result;
}

ReadResult read_regular_file(const std::string& path, const RegularFileLimit& limit) {
  ReadResult result;
  auto fail = [&](int code) {
    result.status = code == ENOENT ? ReadStatus::kNotFound : ReadStatus::kError;
    result.error = system_error("could not read " + path, code);
    return result;
  };
  // O_NONBLOCK keeps the open from waiting on a FIFO, and O_NOCTTY keeps a terminal from becoming
  // the controlling one.
  int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY | (limit.follow_link ? 0 : O_NOFOLLOW);
  UniqueFd fd(::open(path.c_str(), flags));
  if (fd.get() < 0) return fail(errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(errno);
  if (!S_ISREG(st.st_mode)) return fail(EINVAL);
  uint64_t size = uint64_t(st.st_size);
  if (size > limit.max_bytes) {
    if (!limit.tail) return fail(EFBIG);
    // With 24 bytes and a limit of 8, reading starts at offset 16.
    if (::lseek(fd.get(), off_t(size - limit.max_bytes), SEEK_SET) < 0) return fail(errno);
    result.cut = true;
  }
  // One byte beyond the limit tells a file that grew, or reported no size, from one that fits.
  std::size_t wanted = limit.max_bytes + 1;
  // For 5 bytes and a limit of 10 the buffer holds 6, so the end of the file is seen without
  // growing it.
  result.bytes.resize(std::min<uint64_t>(wanted, size == 0 ? 65536 : size + 1));
  std::size_t got = 0;
  for (;;) {
    if (got == result.bytes.size()) {
      if (got >= wanted) break;
      result.bytes.resize(std::min(wanted, got * 2));
    }
    ssize_t n = ::read(fd.get(), result.bytes.data() + got, result.bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(errno);
    if (n == 0) break;
    got += std::size_t(n);
  }
  result.bytes.resize(got);
  if (got > limit.max_bytes) {
    if (!limit.tail) return fail(EFBIG);
    // `got` is at most one over the limit, so this drops a single byte from the front.
    result.bytes.erase(0, got - limit.max_bytes);
    result.cut = true;
  }
  result.status = ReadStatus::kOk;
  return result;
}

}  // namespace tavlo
