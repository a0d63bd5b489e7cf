/*
 * Takes and inspects per-file process locks built on flock. Taking one opens the file, tries the
 * lock without waiting and replaces the text only after winning; a loser reads the text instead.
 * Asking for the holder probes with a shared lock, which other askers' shared locks do not block.
 */
#include "common/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#include <cerrno>
#include <charconv>

namespace tavlo {
namespace {

// The holder writes a process id or a path; anything longer is not what it wrote.
constexpr std::size_t kContentLimit = 4096;

std::string content_of(int fd) {
  char buffer[kContentLimit];
  ssize_t n = ::pread(fd, buffer, sizeof buffer, 0);
  return n > 0 ? std::string(buffer, std::size_t(n)) : std::string();
}

}  // namespace

Result<LockAttempt> take_instance_lock(const std::string& path, std::string_view content) {
  auto slash = path.rfind('/');
  if (slash != std::string::npos && slash > 0) (void)make_dirs(path.substr(0, slash), 0700);
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (fd.get() < 0) return system_error("could not open " + path, errno);
  LockAttempt lock;
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) return system_error("could not lock " + path, errno);
    lock.holder = content_of(fd.get());
    return lock;
  }
  // Emptying the file only once the lock is held keeps the holder's text intact for losers. A
  // failed truncation or write still leaves the lock taken.
  if (::ftruncate(fd.get(), 0) == 0) (void)!::pwrite(fd.get(), content.data(), content.size(), 0);
  lock.fd = std::move(fd);
  return lock;
}

std::optional<std::string> instance_lock_holder(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (fd.get() < 0) return std::nullopt;
  // Getting the shared lock proves that nobody holds the exclusive one.
  if (::flock(fd.get(), LOCK_SH | LOCK_NB) == 0) return std::nullopt;
  if (errno != EWOULDBLOCK) return std::nullopt;
  return content_of(fd.get());
}

std::optional<pid_t> pid_in_lock_text(std::string_view text) {
  if (text.ends_with('\n')) text.remove_suffix(1);
  pid_t pid = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), pid);
  // The number must use up the whole text: "12\n" gives 12, while "12x", "" and "0" give nothing.
  if (error != std::errc() || end != text.data() + text.size() || pid <= 0) return std::nullopt;
  return pid;
}

std::string daemon_lock_path() {
  return join_path(app_support_dir(), "tavlod.lock");
}

}  // namespace tavlo
