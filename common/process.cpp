#include "common/process.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <string_view>
#include <thread>

extern char** environ;

namespace tavlo {

namespace {

// A descriptor that becomes readable when the child ends, so the wait can have a limit without
// polling; signals sent through it can never reach a reused pid.
int open_pidfd(pid_t pid) {
  return int(::syscall(SYS_pidfd_open, pid, 0));
}

void close_if_open(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

int reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

// One pipe a child writes into and we read from, kept up to `cap` bytes.
struct Capture {
  int read_end = -1;
  int write_end = -1;
  std::string* text = nullptr;
  std::size_t cap = 0;

  bool open(std::string* into, std::size_t keep) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    read_end = fds[0];
    write_end = fds[1];
    text = into;
    cap = keep;
    ::fcntl(read_end, F_SETFL, O_NONBLOCK);
    return true;
  }

  // Reads what is there now; closes the pipe at its end.
  void read_available() {
    char buffer[65536];
    while (read_end >= 0) {
      ssize_t n = ::read(read_end, buffer, sizeof buffer);
      if (n > 0) {
        std::size_t room = cap - std::min(cap, text->size());
        text->append(buffer, std::min(room, std::size_t(n)));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n == 0) close_if_open(read_end);
      return;
    }
  }

  ~Capture() {
    close_if_open(read_end);
    close_if_open(write_end);
  }
};

// Closes every descriptor from `first` up at the exec, the ones the child still needs until then
// included.
void close_from_at_exec(unsigned first) {
  ::syscall(SYS_close_range, first, ~0U, CLOSE_RANGE_CLOEXEC);
}

// Puts `from` on `to`, or /dev/null opened with `flags` when `from` is -1.
void place(int from, int to, int flags) {
  if (from < 0) {
    int null_fd = ::open("/dev/null", flags);
    if (null_fd < 0) ::_exit(127);
    from = null_fd;
  }
  if (from != to) ::dup2(from, to);
}

// The start every child shares: standard input on /dev/null, `output` and `errors` on the given
// descriptors (or /dev/null when -1), nothing else of ours, default signals, an empty mask, and
// its own process group (or, detached, its own session), and `environment` (our own when null).
// Gives 0 or the errno of the failure.
//
// A fork, not posix_spawn: glibc's posix_spawn leaves its two internal signals ignored in the
// child, and an ignored signal stays ignored across exec.
int spawn(pid_t& pid, const std::string& program, const std::vector<std::string>& args, int output,
          int errors, bool detached, const std::vector<std::string>* environment = nullptr,
          const char* working_folder = nullptr) {
  // Everything the child touches is made before the fork: between fork and exec in a threaded
  // program only async-signal-safe calls are allowed.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  if (environment) {
    for (const auto& entry : *environment) envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);
  }
  // The child writes the errno of a failed exec here; the exec closes it otherwise.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return errno;

  // No handler of ours may run in the child before the dispositions are reset.
  sigset_t all, previous;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &previous);
  pid = ::fork();
  if (pid == 0) {
    if (detached) {
      ::setsid();
    } else {
      ::setpgid(0, 0);
    }
    // Each placed before the next opens /dev/null, so that no opening lands on a target.
    place(output, STDOUT_FILENO, O_WRONLY);
    place(errors, STDERR_FILENO, O_WRONLY);
    place(-1, STDIN_FILENO, O_RDONLY);
    prepare_exec_in_child();
    if (working_folder && ::chdir(working_folder) != 0) {
      int failure = errno;
      [[maybe_unused]] auto written = ::write(report[1], &failure, sizeof failure);
      ::_exit(127);
    }
    ::execve(program.c_str(), argv.data(), environment ? envp.data() : environ);
    int failure = errno;
    [[maybe_unused]] auto written = ::write(report[1], &failure, sizeof failure);
    ::_exit(127);
  }
  int forked = errno;
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  ::close(report[1]);
  if (pid < 0) {
    ::close(report[0]);
    return forked;
  }
  int failure = 0;
  ssize_t n;
  do {
    n = ::read(report[0], &failure, sizeof failure);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  if (n == sizeof failure) {
    reap(pid);
    return failure;
  }
  return 0;
}

// Our environment with `overrides` ("NAME=value") put over it.
std::vector<std::string> environment_with(const std::vector<std::string>& overrides) {
  std::vector<std::string> entries;
  for (char** entry = environ; *entry; ++entry) {
    std::string_view text(*entry);
    bool overridden = false;
    for (const auto& override_entry : overrides) {
      auto name = std::string_view(override_entry).substr(0, override_entry.find('=') + 1);
      overridden = overridden || text.starts_with(name);
    }
    if (!overridden) entries.emplace_back(text);
  }
  entries.insert(entries.end(), overrides.begin(), overrides.end());
  return entries;
}

int milliseconds_until(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  return int(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
}

}  // namespace

void prepare_exec_in_child() {
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig) {
    // The C library refuses its own two internal signals; an ignored one stays ignored across
    // the exec, so those are set to their default through the system call itself.
    if (::sigaction(sig, &default_action, nullptr) == 0) continue;
    struct {
      void (*handler)(int);
      unsigned long flags;
      void (*restorer)();
      uint64_t mask;
    } kernel_default{SIG_DFL, 0, nullptr, 0};
    ::syscall(SYS_rt_sigaction, sig, &kernel_default, nullptr, sizeof kernel_default.mask);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  close_from_at_exec(STDERR_FILENO + 1);
}

Result<ProgramRun> run_program_capturing(const std::string& program,
                                         const std::vector<std::string>& args,
                                         const RunOptions& options) {
  ProgramRun run;
  Capture output;
  Capture errors;
  if (options.capture_output && !output.open(&run.output, options.output_cap)) {
    return system_error("could not start " + program, errno);
  }
  if (options.capture_errors && !errors.open(&run.errors, options.output_cap)) {
    return system_error("could not start " + program, errno);
  }
  int output_fd = options.capture_output   ? output.write_end
                  : options.inherit_output ? STDOUT_FILENO
                                           : -1;
  int errors_fd = options.capture_errors   ? errors.write_end
                  : options.inherit_output ? STDERR_FILENO
                                           : -1;

  std::vector<std::string> environment;
  if (!options.environment_overrides.empty()) {
    environment = environment_with(options.environment_overrides);
  }
  pid_t pid = -1;
  const std::vector<std::string>* child_environment = options.environment;
  if (!child_environment && !options.environment_overrides.empty())
    child_environment = &environment;
  int spawned =
      spawn(pid, program, args, output_fd, errors_fd, /*detached=*/false, child_environment,
            options.working_folder ? options.working_folder->c_str() : nullptr);
  close_if_open(output.write_end);
  close_if_open(errors.write_end);
  if (spawned != 0) return system_error("could not start " + program, spawned);

  int pidfd = open_pidfd(pid);
  if (pidfd < 0) {
    int error = errno;
    ::kill(-pid, SIGKILL);
    reap(pid);
    return system_error("could not watch " + program, error);
  }
  std::optional<std::chrono::steady_clock::time_point> deadline;
  if (options.limit) deadline = std::chrono::steady_clock::now() + *options.limit;
  // Reading while waiting keeps a large output from filling the pipe and stalling the child.
  for (;;) {
    pollfd ready[3] = {
        {pidfd, POLLIN, 0}, {output.read_end, POLLIN, 0}, {errors.read_end, POLLIN, 0}};
    int waited = ::poll(ready, 3, deadline ? milliseconds_until(*deadline) : -1);
    if (waited < 0 && errno == EINTR) continue;
    if (waited == 0) {
      if (options.stop_grace.count() > 0) {
        ::syscall(SYS_pidfd_send_signal, pidfd, SIGTERM, nullptr, 0);
        ::kill(-pid, SIGTERM);
        pollfd ended = {pidfd, POLLIN, 0};
        auto grace_end = std::chrono::steady_clock::now() + options.stop_grace;
        while (::poll(&ended, 1, milliseconds_until(grace_end)) < 0 && errno == EINTR) {
        }
      }
      ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
      ::kill(-pid, SIGKILL);
      reap(pid);
      ::close(pidfd);
      return Error{program + " did not finish in time", ETIMEDOUT, Error::Kind::kTimedOut};
    }
    output.read_available();
    errors.read_available();
    if (waited < 0 || (ready[0].revents & POLLIN)) break;
  }
  ::close(pidfd);
  int status = reap(pid);
  if (WIFSIGNALED(status)) {
    run.signal = WTERMSIG(status);
    run.status = 128 + *run.signal;
  } else {
    run.status = WEXITSTATUS(status);
  }
  return run;
}

Result<int> run_program(const std::string& program, const std::vector<std::string>& args,
                        const RunOptions& options) {
  auto run = run_program_capturing(program, args, options);
  if (!run) return run.error();
  return run->status;
}

Result<void> start_detached(const std::string& program, const std::vector<std::string>& args) {
  pid_t pid = -1;
  int spawned = spawn(pid, program, args, -1, -1, /*detached=*/true);
  if (spawned != 0) return system_error("could not start " + program, spawned);
  std::thread([pid] { reap(pid); }).detach();
  return {};
}

Result<pid_t> start_session(const std::string& program, const std::vector<std::string>& args,
                            const std::vector<std::string>* environment, int output) {
  pid_t pid = -1;
  int spawned = spawn(pid, program, args, output, output, /*detached=*/true, environment);
  if (spawned != 0) return system_error("could not start " + program, spawned);
  return pid;
}

Result<std::string> own_executable() {
  std::string path(PATH_MAX, '\0');
  ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size());
  if (n < 0) return system_error("can't find this program", errno);
  if (std::size_t(n) >= path.size()) return system_error("can't find this program", ENAMETOOLONG);
  path.resize(std::size_t(n));
  return path;
}

}  // namespace tavlo
