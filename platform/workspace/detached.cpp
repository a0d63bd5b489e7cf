/*
 * Starts programs with posix_spawn, cut off from our terminal, descriptors and signal settings.
 * start_session prepares the arrays, file actions and attributes, spawns the child and returns its
 * pid. start_detached builds on it and leaves the reaping to a background thread.
 */
#include "platform/workspace/detached.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

extern char** environ;

namespace platform::workspace {

tavlo::Result<pid_t> start_session(const std::string& program, const std::vector<std::string>& args,
                                   const std::vector<std::string>* environment, const std::string& output) {
  // The array borrows the strings of `program` and `args`, which must stay unchanged until
  // posix_spawn returns.
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  // A list that is given but empty yields an empty environment, not ours.
  if (environment) {
    for (const auto& entry : *environment) envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (output.empty())
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  else
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0644);
  // File actions run in the order they were added: standard output must be open before it is
  // duplicated, and both streams then share one file offset.
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t all;
  sigfillset(&all);
  // Ignored signals stay ignored across exec, so they are reset explicitly.
  posix_spawnattr_setsigdefault(&attributes, &all);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  pid_t pid = -1;
  int spawned = posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(),
                            environment ? envp.data() : environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  // posix_spawn returns the error number itself rather than setting errno.
  if (spawned != 0) return tavlo::system_error("couldn't start " + program, spawned);
  return pid;
}

tavlo::Result<void> start_detached(const std::string& program, const std::vector<std::string>& args) {
  auto pid = start_session(program, args);
  if (!pid) return pid.error();
  // The pid is captured by value because the thread outlives this call. Without the wait, the
  // ended child would remain a zombie as long as we run.
  std::thread([pid = *pid] {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

}  // namespace platform::workspace
