/*
 * Starts child programs and follows them by process id until they are reaped. The caller keeps the
 * id that `spawn` returns and lends it to `wait_serving` and `stop`. Both set it to -1 once the
 * child is reaped, so a later `stop` does not signal a number the system may have reused.
 */
#include "tests/services/child.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <thread>

namespace tavlo::test_services {
namespace {

using namespace std::chrono_literals;

constexpr auto kStopLimit = 5s;

}  // namespace

Result<pid_t> spawn(const std::vector<std::string>& argv, int out_fd, int err_fd, char* const* env,
                    bool own_group) {
  std::vector<char*> args;
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // dup2 clears close-on-exec on the copy, so a log opened with O_CLOEXEC still reaches the child
  // as descriptor 1 or 2.
  if (out_fd >= 0) posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
  if (err_fd >= 0) posix_spawn_file_actions_adddup2(&actions, err_fd, 2);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  if (own_group) {
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
  }
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &actions, &attributes, args.data(), env);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp returns its error number instead of setting errno, so `rc` is passed on.
  if (rc != 0) return system_error("could not start " + argv[0], rc);
  return pid;
}

int stop(pid_t& pid) {
  // kill treats 0 and negative ids as process groups, so -1 must not get that far.
  if (pid <= 0) return -1;
  ::kill(pid, SIGTERM);
  auto deadline = std::chrono::steady_clock::now() + kStopLimit;
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(20ms);
  }
  pid = -1;
  // A child that needed SIGKILL gives 128 + 9 = 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

Readiness wait_serving(pid_t& pid, const std::function<bool()>& serving,
                       std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (serving()) return Readiness::serving;
    if (::waitpid(pid, nullptr, WNOHANG) == pid) {
      pid = -1;
      return Readiness::ended;
    }
    std::this_thread::sleep_for(50ms);
  }
  return Readiness::timed_out;
}

}  // namespace tavlo::test_services
