// The app as the agent's keeper where no user manager answers: one thread per supervised program
// waits on the program's pidfd and on a stop event, and starts the program again after it exits.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

#include "common/files.h"
#include "common/instance_lock.h"
#include "common/process.h"
#include "platform/launchd/launchd.h"
#include "platform/processes/processes.h"

extern char** environ;

namespace platform::launchd {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// A copy of the program that has just taken its lock writes its id a moment later: the lock file
// is read again this often, this far apart, before a held lock without an id counts as none.
constexpr int kLockReads = 40;
constexpr milliseconds kLockReadDelay{25};

// What the supervising thread is told by its stop event: stop the program, or only stop
// watching it when something else started it (the app quits, leaving it to its starter).
constexpr uint64_t kStopProgram = 1;
constexpr uint64_t kLetFoundGo = 2;

// One run of the program: started by us (a child to reap), taken over from an app that ran
// before us, or found holding the program's lock (both only watched).
struct Child {
  pid_t pid = -1;
  tavlo::UniqueFd pidfd;
  bool own = false;
  // Started by something else than an app's supervisor.
  bool found = false;
  Clock::time_point started = Clock::now();
};

int open_pidfd(pid_t pid) {
  return int(::syscall(SYS_pidfd_open, pid, 0));
}

void send_signal(const Child& child, int signal) {
  ::syscall(SYS_pidfd_send_signal, child.pidfd.get(), signal, nullptr, 0);
}

// Waits until `fd` is readable or `limit` passes (nothing: no limit); true when readable.
bool wait_readable(int fd, std::optional<milliseconds> limit) {
  pollfd ready{fd, POLLIN, 0};
  auto deadline = Clock::now() + limit.value_or(milliseconds(0));
  for (;;) {
    int timeout = -1;
    if (limit) {
      auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
      timeout = int(std::max<milliseconds::rep>(left.count(), 0));
    }
    int got = ::poll(&ready, 1, timeout);
    if (got > 0) return true;
    if (got == 0) return false;
    if (errno != EINTR) return false;
  }
}

// The environment of the app with the agent's variables set on top.
std::vector<std::string> environment_for(const Agent& agent) {
  std::vector<std::string> entries;
  for (char** entry = environ; *entry; ++entry) {
    std::string_view text(*entry);
    bool replaced =
        std::any_of(agent.environment.begin(), agent.environment.end(),
                    [&](const auto& variable) { return text.starts_with(variable.first + "="); });
    if (!replaced) entries.emplace_back(text);
  }
  for (const auto& [name, value] : agent.environment) entries.push_back(name + "=" + value);
  return entries;
}

// Starts the agent's program alone in its session, its output appended to the agent's log.
tavlo::Result<Child> spawn(const Agent& agent) {
  auto slash = agent.log_path.rfind('/');
  if (slash != std::string::npos && slash > 0)
    (void)tavlo::make_dirs(agent.log_path.substr(0, slash));
  auto environment = environment_for(agent);
  // The daemon logs the names and addresses of the user's devices: for the user alone, also
  // where an earlier version made the file readable to all.
  tavlo::UniqueFd log(
      ::open(agent.log_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
  if (log.get() < 0) return tavlo::system_error("couldn't open " + agent.log_path, errno);
  (void)::fchmod(log.get(), 0600);
  auto pid = tavlo::start_session(agent.program, {}, &environment, log.get());
  if (!pid) return pid.error();
  Child child;
  child.pid = *pid;
  child.own = true;
  child.pidfd.reset(open_pidfd(child.pid));
  if (child.pidfd.get() < 0) {
    int error = errno;
    ::kill(child.pid, SIGKILL);
    ::waitpid(child.pid, nullptr, 0);
    return tavlo::system_error("couldn't watch " + agent.program, error);
  }
  return child;
}

// "exited with status 3" / "was ended by signal 9"; reaps our own child.
std::string reap(Child& child) {
  if (!child.own) return "ended";
  int status = 0;
  while (::waitpid(child.pid, &status, 0) < 0 && errno == EINTR) {
  }
  child.own = false;
  if (WIFSIGNALED(status)) return "was ended by signal " + std::to_string(WTERMSIG(status));
  return "exited with status " + std::to_string(WEXITSTATUS(status));
}

class Supervisor : public ServiceManager {
 public:
  Supervisor(std::string state_dir, LogSink log, SupervisorOptions options)
      : state_dir_(std::move(state_dir)), log_(std::move(log)), options_(options) {}
  ~Supervisor() override { shutdown(); }

  std::string_view name() const override {
    return "the app's own supervisor (no user service manager answers)";
  }

  bool current(const Agent& agent) override {
    std::lock_guard lock(mutex_);
    if (run_) return run_->agent == agent;
    // An app started again after a crash finds the program its predecessor started still
    // running, as launchd would have kept it: it watches that one instead of starting another.
    auto earlier = running_earlier(agent);
    if (earlier) {
      log("took over " + agent.program + " (pid " + std::to_string(earlier->pid) + ")");
      begin(agent, std::move(*earlier));
      return true;
    }
    return watch_found(agent);
  }

  bool loaded(const Agent& agent) override {
    std::lock_guard lock(mutex_);
    return run_ && run_->agent.label == agent.label;
  }

  tavlo::Result<void> restart(const Agent& agent) override {
    std::lock_guard lock(mutex_);
    end(kStopProgram);
    if (auto earlier = running_earlier(agent)) stop(*earlier);
    // Another copy would only find the lock held and exit.
    if (watch_found(agent)) return {};
    auto child = spawn(agent);
    if (!child) {
      log(child.error().message);
      return child.error();
    }
    log("started " + agent.program + " (pid " + std::to_string(child->pid) + ")");
    begin(agent, std::move(*child));
    return {};
  }

  void shutdown() override {
    std::lock_guard lock(mutex_);
    end(kLetFoundGo);
  }

  std::optional<std::string> last_exit() override {
    std::lock_guard lock(exit_mutex_);
    return last_exit_;
  }

 private:
  struct Run {
    Agent agent;
    tavlo::UniqueFd stop_event;
    std::thread thread;
  };

  void log(const std::string& line) {
    if (log_) log_("tavlod supervisor: " + line);
  }

  std::string pid_file(const Agent& agent) const {
    return tavlo::join_path(state_dir_, agent.label + ".pid");
  }

  void remember(const Agent& agent, pid_t pid) {
    (void)tavlo::make_dirs(state_dir_);
    (void)tavlo::write_file_atomic(pid_file(agent), std::to_string(pid) + "\n");
  }

  // The program a former app recorded, when that process still runs the agent's program.
  std::optional<Child> running_earlier(const Agent& agent) {
    auto file = tavlo::read_file(pid_file(agent));
    if (file.status != tavlo::ReadStatus::kOk) return std::nullopt;
    pid_t pid = 0;
    auto [end, error] =
        std::from_chars(file.bytes.data(), file.bytes.data() + file.bytes.size(), pid);
    if (error != std::errc() || pid <= 0) return std::nullopt;
    Child child;
    child.pid = pid;
    child.pidfd.reset(open_pidfd(pid));
    if (child.pidfd.get() < 0) return std::nullopt;
    // Checked after the pidfd is open, so that the id cannot be reused between the check and the
    // watch.
    auto exe = platform::processes::executable_link(pid);
    if (!exe || std::filesystem::path(*exe) != std::filesystem::path(agent.program)) {
      return std::nullopt;
    }
    child.started = Clock::time_point{};
    return child;
  }

  // The copy of the program that holds the agent's lock, which something else started.
  std::optional<Child> holding_lock(const Agent& agent) {
    if (agent.lock_path.empty()) return std::nullopt;
    for (int read = 0; read < kLockReads; ++read) {
      auto holder = tavlo::instance_lock_holder(agent.lock_path);
      if (!holder) return std::nullopt;
      if (auto pid = tavlo::pid_in_lock_text(*holder)) {
        Child child;
        child.pid = *pid;
        child.pidfd.reset(open_pidfd(*pid));
        // Read again once the pidfd is open, so that the id cannot have been reused meanwhile.
        if (child.pidfd.get() >= 0 && tavlo::instance_lock_holder(agent.lock_path) == holder) {
          child.found = true;
          child.started = Clock::time_point{};
          return child;
        }
      }
      std::this_thread::sleep_for(kLockReadDelay);
    }
    return std::nullopt;
  }

  // Watches the copy found holding the lock, if there is one. Caller holds `mutex_`.
  bool watch_found(const Agent& agent) {
    auto found = holding_lock(agent);
    if (!found) return false;
    log(found_line(*found));
    begin(agent, std::move(*found));
    return true;
  }

  static std::string found_line(const Child& child) {
    return "tavlod already runs (pid " + std::to_string(child.pid) +
           "), started by something else: watching it instead of starting another";
  }

  // Asks the program to end, and kills it when it is still there after the stop limit.
  void stop(Child& child) {
    send_signal(child, SIGTERM);
    if (!wait_readable(child.pidfd.get(), options_.stop_limit)) {
      send_signal(child, SIGKILL);
      wait_readable(child.pidfd.get(), std::nullopt);
    }
    log("stopped pid " + std::to_string(child.pid) + ", which " + reap(child));
  }

  // Caller holds `mutex_`.
  void begin(const Agent& agent, Child child) {
    remember(agent, child.pid);
    run_ = std::make_unique<Run>();
    run_->agent = agent;
    run_->stop_event.reset(::eventfd(0, EFD_CLOEXEC));
    run_->thread = std::thread(
        [this, agent, stop_event = run_->stop_event.get(), child = std::move(child)]() mutable {
          watch(agent, stop_event, std::move(child));
        });
  }

  // Stops the supervising thread, and with it the program as `how` says (`kStopProgram`,
  // `kLetFoundGo`). Caller holds `mutex_`.
  void end(uint64_t how) {
    if (!run_) return;
    (void)!::write(run_->stop_event.get(), &how, sizeof how);
    run_->thread.join();
    std::error_code ec;
    std::filesystem::remove(pid_file(run_->agent), ec);
    run_.reset();
  }

  // The supervising thread: never touches `run_`, only what it was given.
  void watch(const Agent& agent, int stop_event, Child child) {
    milliseconds delay = options_.first_delay;
    bool exited_before = false;
    for (;;) {
      if (child.pid > 0) {
        pollfd events[2] = {{child.pidfd.get(), POLLIN, 0}, {stop_event, POLLIN, 0}};
        while (::poll(events, 2, -1) < 0 && errno == EINTR) {
        }
        if (events[1].revents) {
          uint64_t how = 0;
          (void)!::read(stop_event, &how, sizeof how);
          if (how == kLetFoundGo && child.found) {
            log("left pid " + std::to_string(child.pid) + " running: something else started it");
          } else {
            stop(child);
          }
          return;
        }
        bool stable = Clock::now() - child.started >= options_.stable_after;
        delay = stable || !exited_before ? options_.first_delay
                                         : std::min(delay * 2, options_.max_delay);
        exited_before = true;
        std::string ended = reap(child);
        {
          std::lock_guard lock(exit_mutex_);
          last_exit_ = ended;
        }
        log("pid " + std::to_string(child.pid) + " " + ended + "; starting it again in " +
            std::to_string(delay.count()) + " ms");
      }
      if (wait_readable(stop_event, delay)) return;
      if (auto found = holding_lock(agent)) {
        log(found_line(*found));
        child = std::move(*found);
        remember(agent, child.pid);
        continue;
      }
      auto next = spawn(agent);
      if (!next) {
        log(next.error().message);
        child = Child{};
        delay = std::min(delay * 2, options_.max_delay);
        continue;
      }
      child = std::move(*next);
      remember(agent, child.pid);
      log("started " + agent.program + " (pid " + std::to_string(child.pid) + ")");
    }
  }

  const std::string state_dir_;
  const LogSink log_;
  const SupervisorOptions options_;
  std::mutex mutex_;
  std::unique_ptr<Run> run_;
  // Written by the supervising thread, read by the app's model.
  std::mutex exit_mutex_;
  std::optional<std::string> last_exit_;
};

}  // namespace

std::unique_ptr<ServiceManager> create_supervisor(std::string state_dir, LogSink log,
                                                  SupervisorOptions options) {
  return std::make_unique<Supervisor>(std::move(state_dir), std::move(log), options);
}

}  // namespace platform::launchd
