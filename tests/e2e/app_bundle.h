#pragma once

// A copy of the built Tavlo program in a bundle of its own under a test's home folder, with a
// fake daemon script beside it, started as real processes.

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/programs.h"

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
  AppBundle(const AppBundle&) = delete;
  AppBundle& operator=(const AppBundle&) = delete;

  const std::string& path() const { return bundle_; }
  std::string daemonPath() const { return bundle_ + "/Contents/MacOS/tavlod"; }

  // Starts one more copy of the app, which is killed with the bundle unless it ended before. No
  // service manager runs the bundle's daemon: the test decides what runs. `env` goes on top.
  Process& launch(std::vector<std::string> args = {}, const EnvChanges& env = {}) {
    EnvChanges all{{"QT_QPA_PLATFORM", "offscreen"}, {"TAVLO_LAUNCHD", "none"}};
    for (const auto& [name, value] : env) all[name] = value;
    running_.push_back(std::make_unique<Process>(app_, std::move(args), all));
    return *running_.back();
  }

 private:
  std::string bundle_;
  std::string app_;
  std::vector<std::unique_ptr<Process>> running_;
};

}  // namespace tavlo::testing
