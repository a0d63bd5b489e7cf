#pragma once

// A copy of the built Tavlo program in a bundle of its own under a test's home folder, with a
// fake daemon script beside it, started as real processes.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace tavlo::testing {

class AppBundle {
 public:
  // `daemon`, when not empty, is the body of a shell script installed as the bundle's tavlod.
  AppBundle(const std::string& home, const std::string& daemon) {
    namespace fs = std::filesystem;
    bundle_ = home + "/T.app";
    fs::path bin = fs::path(bundle_) / "Contents/MacOS";
    fs::create_directories(bin);
    app_ = (bin / "Tavlo").string();
    fs::copy_file(fs::path(TAVLO_BUNDLE_BIN) / "Tavlo", app_);
    if (!daemon.empty()) {
      std::ofstream(bin / "tavlod") << "#!/bin/sh\n" << daemon << "\n";
      fs::permissions(bin / "tavlod", fs::perms::owner_all);
    }
  }
  ~AppBundle() {
    for (pid_t pid : running_) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  AppBundle(const AppBundle&) = delete;
  AppBundle& operator=(const AppBundle&) = delete;

  const std::string& path() const { return bundle_; }
  std::string daemonPath() const { return bundle_ + "/Contents/MacOS/tavlod"; }

  // Starts one more copy of the app; -1 when it could not be started.
  pid_t launch() {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    char* argv[] = {app_.data(), nullptr};
    pid_t pid = -1;
    if (::posix_spawn(&pid, app_.c_str(), nullptr, nullptr, argv, environ) != 0) return -1;
    running_.push_back(pid);
    return pid;
  }

  // The exit status of `pid` once it ends by itself within `wait`; nothing when it is still
  // running then. A process that ended is reaped.
  std::optional<int> waitForExit(pid_t pid, std::chrono::milliseconds wait) {
    auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        std::erase(running_, pid);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

 private:
  std::string bundle_;
  std::string app_;
  std::vector<pid_t> running_;
};

}  // namespace tavlo::testing
