#include "Mac/Core/AccessCode.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <mutex>

#include "Mac/Core/AppBundle.h"
#include "Mac/Core/AppLog.h"
#include "common/crypto.h"
#include "common/encoding.h"

extern char** environ;

namespace tavlo {
namespace {

// How long the app waits for `tavlod access-code` before it gives up and runs without a code: a
// daemon that hangs must not hold up the local API's queue, which asks for the code first.
constexpr auto kAccessCodeLimit = std::chrono::seconds(10);

std::string trim(std::string_view text) {
  auto blank = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return std::string(text);
}

std::string describe(std::chrono::milliseconds limit) {
  if (limit.count() % 1000 == 0) return std::to_string(limit.count() / 1000) + " s";
  return std::to_string(limit.count()) + " ms";
}

// Waits until `fd` is readable or `deadline` passes; false on the deadline.
bool waitReadable(int fd, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    int ready = ::poll(&p, 1, int(left.count()));
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return true;  // let the read report the failure
  }
}

}  // namespace

AccessCode::AccessCode(std::optional<std::string> daemon, std::chrono::milliseconds limit)
    : daemon_(std::move(daemon)), limit_(limit) {}

const std::string& AccessCode::get() {
  std::call_once(once_, [this] { code_ = obtain(); });
  return code_;
}

const std::string& AccessCode::value() {
  static AccessCode shared(AppBundle::daemon(), kAccessCodeLimit);
  return shared.get();
}

bool AccessCode::matches(std::string_view given, std::string_view expected) {
  return !given.empty() && !expected.empty() && constant_time_equal(given, expected);
}

std::string AccessCode::obtain() const {
  if (!daemon_) {
    log("no bundled tavlod: no access code, so the server can't reach this app");
    return "";
  }
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) {
    log(std::string("access code: ") + std::strerror(errno));
    return "";
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // A group of its own, so that a daemon that hangs is stopped together with anything it started
  // that still holds the pipe.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attributes, 0);
  char arg0[] = "tavlod";
  char arg1[] = "access-code";
  char* argv[] = {arg0, arg1, nullptr};
  pid_t pid = 0;
  int spawned = ::posix_spawn(&pid, daemon_->c_str(), &actions, &attributes, argv, environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (spawned != 0) {
    ::close(out[0]);
    log(std::string("access code: ") + std::strerror(spawned));
    return "";
  }

  auto deadline = std::chrono::steady_clock::now() + limit_;
  std::string output;
  bool answered = false;
  while (waitReadable(out[0], deadline)) {
    char buffer[4096];
    ssize_t n = ::read(out[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      answered = true;
      break;
    }
    output.append(buffer, std::size_t(n));
  }
  ::close(out[0]);
  // A daemon that closed its output may still not exit; it gets what is left of the limit.
  if (answered) {
    int exited = int(::syscall(SYS_pidfd_open, pid, 0));
    answered = exited < 0 || waitReadable(exited, deadline);
    if (exited >= 0) ::close(exited);
  }
  if (!answered) ::kill(-pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!answered) {
    log("access code: tavlod did not answer within " + describe(limit_));
    return "";
  }
  std::string code = trim(utf8_lossy(output));
  if (code.empty()) {
    int exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    log("access code: tavlod gave none (exit " + std::to_string(exitStatus) + ")");
  }
  return code;
}

}  // namespace tavlo
