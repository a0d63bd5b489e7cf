#pragma once

// A fake app bundle, Example.app, for tests of the process views: its main program and a nested
// helper app's program are copies of `sleep`, and its Info.plist names the app. The programs run
// as real processes, as the test's user or as another one.

#include <sys/types.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "tests/support/programs.h"
#include "tests/support/wait.h"

namespace tavlo::testing {

// A user id no account has on a test machine: the "other user" of the tests.
inline constexpr uid_t kOtherUser = 65534;

class ExampleApp {
 public:
  static constexpr const char* kIdentifier = "com.example.Example";
  static constexpr const char* kVersion = "4.5.6";
  static constexpr const char* kCopyright = "\u00a9 2026 Example Works";

  // Lays the bundle out in `folder`, which every user may enter, as may every folder above it.
  explicit ExampleApp(const std::string& folder) : bundle_(folder + "/Example.app") {
    namespace fs = std::filesystem;
    fs::permissions(folder, fs::perms::all & ~fs::perms::group_write & ~fs::perms::others_write);
    fs::create_directories(bundle_ + "/Contents/MacOS");
    fs::create_directories(helper_bundle() + "/Contents/MacOS");
    fs::copy_file("/bin/sleep", main_program());
    fs::copy_file("/bin/sleep", helper_program());
    info_plist(bundle_, kIdentifier, kVersion, kCopyright);
    info_plist(helper_bundle(), "com.example.Example.helper", "0.0.1", "helper");
    for (const auto& entry : fs::recursive_directory_iterator(bundle_)) {
      fs::permissions(entry.path(), fs::perms::owner_all | fs::perms::group_read |
                                        fs::perms::group_exec | fs::perms::others_read |
                                        fs::perms::others_exec);
    }
  }

  const std::string& bundle() const { return bundle_; }
  std::string helper_bundle() const { return bundle_ + "/Contents/Frameworks/Example Helper.app"; }
  std::string main_program() const { return bundle_ + "/Contents/MacOS/Example"; }
  std::string helper_program() const { return helper_bundle() + "/Contents/MacOS/Example Helper"; }

  // Starts `program` (any program) sleeping for five minutes, as `user` when one is given, and
  // waits until the process runs it with its arguments in place.
  static std::unique_ptr<Process> start(const std::string& program,
                                        std::optional<uid_t> user = std::nullopt) {
    std::unique_ptr<Process> process;
    if (user) {
      std::string id = std::to_string(*user);
      process =
          std::make_unique<Process>("/usr/bin/setpriv",
                                    std::vector<std::string>{"--reuid=" + id, "--regid=" + id,
                                                             "--clear-groups", program, "300"},
                                    EnvChanges{});
    } else {
      process = std::make_unique<Process>(program, std::vector<std::string>{"300"}, EnvChanges{});
    }
    std::string exe = "/proc/" + std::to_string(process->pid()) + "/exe";
    std::error_code error;
    auto real_path = std::filesystem::canonical(program, error);
    std::string arguments = "/proc/" + std::to_string(process->pid()) + "/cmdline";
    eventually([&] {
      if (std::filesystem::read_symlink(exe, error) != real_path) return false;
      std::ifstream file(arguments);
      return file.peek() != std::ifstream::traits_type::eof();
    });
    return process;
  }

 private:
  static void info_plist(const std::string& bundle, const std::string& identifier,
                         const std::string& version, const std::string& copyright) {
    std::ofstream(bundle + "/Contents/Info.plist")
        << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<plist version=\"1.0\">\n<dict>\n"
           "  <key>CFBundleIdentifier</key><string>"
        << identifier
        << "</string>\n"
           "  <key>CFBundleShortVersionString</key><string>"
        << version
        << "</string>\n"
           "  <key>NSHumanReadableCopyright</key><string>"
        << copyright << "</string>\n</dict>\n</plist>\n";
  }

  std::string bundle_;
};

}  // namespace tavlo::testing
