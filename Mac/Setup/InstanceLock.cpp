#include "Mac/Setup/InstanceLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#include <cerrno>

#include "Mac/Core/AppLog.h"
#include "common/files.h"

namespace tavlo {

InstanceLock::InstanceLock(const std::string& path, const std::string& bundle) {
  auto slash = path.rfind('/');
  if (slash != std::string::npos) (void)make_dirs(path.substr(0, slash), 0700);
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    log(system_error("couldn't check for another running Tavlo: could not open " + path, errno)
            .message);
    return;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
    fd_ = fd;
    if (::ftruncate(fd_, 0) == 0) (void)!::pwrite(fd_, bundle.data(), bundle.size(), 0);
    return;
  }
  int error = errno;
  if (error != EWOULDBLOCK) {
    ::close(fd);
    log(system_error("couldn't check for another running Tavlo: could not lock " + path, error)
            .message);
    return;
  }
  std::string holder;
  char buffer[4096];
  ssize_t n = ::pread(fd, buffer, sizeof buffer, 0);
  if (n > 0) holder.assign(buffer, std::size_t(n));
  ::close(fd);
  other_ = holder.empty() ? "?" : holder;
}

InstanceLock::~InstanceLock() {
  if (fd_ >= 0) ::close(fd_);
}

std::string InstanceLock::defaultPath() {
  return join_path(app_support_dir(), ".app.lock");
}

}  // namespace tavlo
