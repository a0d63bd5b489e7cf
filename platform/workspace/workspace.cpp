#include "platform/workspace/workspace.h"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "common/files.h"
#include "common/process.h"
#include "platform/tools/tools.h"
#include "platform/workspace/file_manager.h"

namespace platform::workspace {

std::string file_uri(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string uri = "file://";
  for (unsigned char c : path) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 c == '-' || c == '.' || c == '_' || c == '~' || c == '/';
    if (plain) {
      uri += char(c);
    } else {
      uri += '%';
      uri += kHex[c >> 4];
      uri += kHex[c & 0xF];
    }
  }
  return uri;
}

tavlo::Result<void> open_app(const std::string& bundle) {
  std::string program = tavlo::join_path(bundle, "Contents/MacOS/Tavlo");
  if (::access(program.c_str(), X_OK) != 0) return tavlo::system_error(program, errno);
  return tavlo::start_detached(program, {});
}

tavlo::Result<void> open_url(const std::string& url) {
  auto opener = tools::resolve("xdg-open");
  if (!opener) return tavlo::Error{"no desktop opener (xdg-open) on this Mac"};
  // The opener may hand over to an application and take its time; it is reaped when it ends.
  return tavlo::start_detached(*opener, {url});
}

tavlo::Result<void> open_app_settled(const std::string& bundle, std::chrono::milliseconds settle) {
  std::string program = tavlo::join_path(bundle, "Contents/MacOS/Tavlo");
  if (::access(program.c_str(), X_OK) != 0) return tavlo::system_error(program, errno);
  auto pid = tavlo::start_session(program, {});
  if (!pid) return pid.error();
  // The app's end is waited for through a process descriptor, so the wait ends as soon as it does.
  int descriptor = int(::syscall(SYS_pidfd_open, *pid, 0));
  if (descriptor >= 0) {
    pollfd ended{descriptor, POLLIN, 0};
    int ready;
    while ((ready = ::poll(&ended, 1, int(settle.count()))) < 0 && errno == EINTR) {
    }
    ::close(descriptor);
    if (ready > 0) {
      int status = 0;
      while (::waitpid(*pid, &status, 0) < 0 && errno == EINTR) {
      }
      if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
      // Ended from outside (a kill, a logout): it had started.
      if (WIFSIGNALED(status) && (WTERMSIG(status) == SIGKILL || WTERMSIG(status) == SIGTERM))
        return {};
      return tavlo::Error{program + " ended as it started (" +
                          (WIFSIGNALED(status)
                               ? "signal " + std::to_string(WTERMSIG(status))
                               : "exit status " + std::to_string(WEXITSTATUS(status))) +
                          ")"};
    }
  }
  // Still running: reaped whenever it ends, as `open_app`'s are.
  std::thread([pid = *pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

tavlo::Result<void> reveal(const std::string& path) {
  auto shown = show_items(file_uri(path));
  if (shown.outcome == ShowItemsOutcome::kShown) return {};
  if (shown.outcome == ShowItemsOutcome::kFailed)
    return tavlo::Error{"the file manager couldn't show it: " + shown.problem};

  // Without the file manager interface the folder itself is the most that can be shown.
  auto opener = tools::resolve("xdg-open");
  if (!opener) return tavlo::Error{std::string(kNoFileManager)};
  auto slash = path.rfind('/');
  std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  return tavlo::start_detached(*opener, {folder});
}

}  // namespace platform::workspace
