#include "Mac/Files/FileTools.h"

#include <cerrno>
#include <optional>
#include <thread>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/encoding.h"
#include "platform/tools/tools.h"

extern char** environ;

namespace tavlo::files {
namespace {

// Starts `program` with `arguments`, standard input and error on /dev/null and standard output
// on `output` (or /dev/null when it is -1). Nothing when it could not be started.
std::optional<pid_t> spawn(const std::string& program, const std::vector<std::string>& arguments,
                           int output) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (output >= 0) {
    posix_spawn_file_actions_adddup2(&actions, output, STDOUT_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  int spawned = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return std::nullopt;
  return pid;
}

void reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

IndexerAnswer searchIndex(const std::string& root, const std::string& query, std::size_t limit) {
  IndexerAnswer answer;
  auto indexer = platform::tools::resolve("/usr/bin/mdfind");
  if (!indexer) return answer;
  answer.status = IndexerAnswer::Status::kFailed;
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return answer;
  auto pid = spawn(*indexer, {"-onlyin", root, "-name", query}, out[1]);
  ::close(out[1]);
  if (!pid) {
    ::close(out[0]);
    return answer;
  }
  // Read to the end even past the limit, so that the indexer never blocks on a full pipe.
  std::string output;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(out[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (output.size() < 16 * 1024 * 1024) output.append(buffer, std::size_t(n));
  }
  ::close(out[0]);
  reap(*pid);

  answer.status = IndexerAnswer::Status::kAnswered;
  std::string text = utf8_lossy(output);
  std::string_view rest = text;
  while (!rest.empty() && answer.paths.size() < limit) {
    auto end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    if (!line.empty()) answer.paths.emplace_back(line);
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return answer;
}

bool openWithDesktop(const std::string& path) {
  auto opener = platform::tools::resolve("xdg-open");
  if (!opener) return false;
  auto pid = spawn(*opener, {path}, -1);
  if (!pid) return false;
  // The opener may hand over to an application and take its time; it is reaped when it ends.
  std::thread([pid = *pid] { reap(pid); }).detach();
  return true;
}

}  // namespace tavlo::files
