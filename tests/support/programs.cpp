/*
 * Runs child processes and collects their output while they run. Each `Process` has two pipes, and
 * a thread drains each one so that the child does not block on a full pipe. `mutex_` guards the
 * captured text, the count of open pipes and the exit status, and `changed_` wakes waiters when
 * output arrives or a pipe closes. `run` and `Daemon` are built on top: one waits for the end, the
 * other for a sign of readiness.
 */
#include "tests/support/programs.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>

#include "tests/support/wait.h"

extern char** environ;

namespace tavlo::testing {

Process::Process(const std::string& program, const std::vector<std::string>& args,
                 const EnvChanges& env) {
  std::vector<std::string> environment;
  for (char** entry = environ; *entry; ++entry) {
    std::string_view text(*entry);
    // Variables that `env` names are left out here and added below if they have a value, so none
    // appears twice and one without a value is gone.
    if (!env.count(std::string(text.substr(0, text.find('='))))) environment.emplace_back(text);
  }
  for (const auto& [name, value] : env) {
    if (value) environment.push_back(name + "=" + *value);
  }
  // The arrays are built before the fork: in a process with several threads, the child may not
  // rely on allocating memory before exec.
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);

  int out_pipe[2], err_pipe[2];
  // Close-on-exec keeps these ends out of other children. One that inherited a write end would
  // hold the pipe open, and the reader would not see its end.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) std::abort();
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(out_pipe[1], 1);
    ::dup2(err_pipe[1], 2);
    int null = ::open("/dev/null", O_RDONLY);
    ::dup2(null, 0);
    ::execve(program.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  out_reader_ = std::thread([this, fd = out_pipe[0]] { read_pipe(fd, out_); });
  err_reader_ = std::thread([this, fd = err_pipe[0]] { read_pipe(fd, err_); });
}

Process::~Process() {
  kill();
  wait_exit(10s);
  out_reader_.join();
  err_reader_.join();
}

void Process::read_pipe(int fd, std::string& into) {
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    // Zero means every write end is closed. The lock is taken after the read, so a quiet child
    // does not block those who want the output.
    if (n <= 0) break;
    std::lock_guard lock(mutex_);
    into.append(buffer, std::size_t(n));
    changed_.notify_all();
  }
  ::close(fd);
  std::lock_guard lock(mutex_);
  --open_pipes_;
  changed_.notify_all();
}

std::string Process::out() const {
  std::lock_guard lock(mutex_);
  return out_;
}

std::string Process::err() const {
  std::lock_guard lock(mutex_);
  return err_;
}

bool Process::wait_for_out(std::string_view text, std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  // The wait also ends once both pipes are closed, so the text is looked for again to tell success
  // from an early end.
  return changed_.wait_for(lock, limit, [&] {
    return out_.find(text) != std::string::npos || open_pipes_ == 0;
  }) && out_.find(text) != std::string::npos;
}

std::optional<int> Process::wait_exit(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  {
    std::lock_guard lock(mutex_);
    // A child can be reaped just once, so later calls answer from the stored status.
    if (status_) return status_;
  }
  for (;;) {
    int status = 0;
    pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      std::unique_lock lock(mutex_);
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      // The pipes close once every holder of their write ends is gone.
      changed_.wait_for(lock, 10s, [&] { return open_pipes_ == 0; });
      return status_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(20ms);
  }
}

void Process::kill() {
  std::lock_guard lock(mutex_);
  // After reaping, the number may belong to another process, so no signal is sent once `status_`
  // is set.
  if (!status_ && pid_ > 0) ::kill(pid_, SIGKILL);
}

Finished run(const std::string& program, const std::vector<std::string>& args,
             const EnvChanges& env, std::chrono::milliseconds limit) {
  Process process(program, args, env);
  auto status = process.wait_exit(limit);
  // A program killed at the limit normally reports 128 + 9 = 137; -1 is left for one that could
  // not be reaped in the further 10 seconds.
  if (!status) {
    process.kill();
    status = process.wait_exit(10s);
  }
  return Finished{status.value_or(-1), process.out(), process.err()};
}

std::vector<pid_t> processes_with_home(const std::string& home) {
  std::vector<pid_t> found;
  const std::string entry = "HOME=" + home;
  std::error_code ec;
  for (const auto& process : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = process.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    pid_t pid = pid_t(std::stol(name));
    if (pid == ::getpid()) continue;
    // A process that ended meanwhile, or a zombie, has no environment left to read.
    std::ifstream environment(process.path() / "environ", std::ios::binary);
    for (std::string variable; std::getline(environment, variable, '\0');) {
      // Compares the whole entry, so a home of "/tmp/a" does not match a process with "/tmp/ab".
      if (variable == entry) {
        found.push_back(pid);
        break;
      }
    }
  }
  return found;
}

std::string pin_in(const std::string& log) {
  std::smatch match;
  // The newline is part of the pattern, so a line captured only in part does not match.
  std::regex pin("TLS certificate pin ([0-9a-f]{64})\n");
  return std::regex_search(log, match, pin) ? match[1].str() : "";
}

Daemon::Daemon(const std::string& program, const std::string& home, EnvChanges env,
               std::vector<std::string> args) {
  env["HOME"] = home;
  // Removes a port inherited from the test's environment unless the caller chose one.
  if (!env.count("TAVLOD_PORT")) env["TAVLOD_PORT"] = std::nullopt;
  process_ = std::make_unique<Process>(program, args, env);
}

bool Daemon::wait_ready(uint16_t port, std::chrono::milliseconds limit) {
  // The limit applies to each of the two waits, so the call can take up to about twice as long.
  return process_->wait_for_out("listening on https://", limit) && wait_for_port(port, limit);
}

}  // namespace tavlo::testing
