#include <unistd.h>
#include <filesystem>

#include "Mac/API/LocalAPI.h"
#include "Mac/AppRoutes.h"
#include "Mac/Core/AccessCode.h"
#include "Mac/Core/Runtime.h"
#include "Mac/Model/AppModel.h"
#include "Mac/Screen/StreamServer.h"
#include "Mac/Setup/ServerInstaller.h"
#include "Mac/Terminal/TerminalServer.h"
#include "platform/capture/capture.h"
#include "platform/loginitem/loginitem.h"

namespace tavlo {
namespace {

// The system-wide privacy database: readable only with Full Disk Access.
constexpr const char* kPrivacyDatabase = "/Library/Application Support/com.apple.TCC/TCC.db";

class SystemServices : public AppServices {
 public:
  bool screenRecording() override { return platform::capture::screen_recording_allowed(); }
  // Posting input through XTEST needs no grant.
  bool accessibility() override { return true; }
  bool fullDiskAccess() override { return ::access(kPrivacyDatabase, R_OK) == 0; }

  bool loginItemEnabled() override { return platform::loginitem::enabled(); }
  Result<void> setLoginItem(bool on) override {
    if (!on) return platform::loginitem::disable();
    std::error_code ec;
    auto program = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return Error{"can't find this program: " + ec.message()};
    return platform::loginitem::enable(program.string());
  }
  std::optional<std::string> otherCopy() override { return AppModel::other(); }

  void startStreamServer(bool paused, std::function<void(const StreamStatus&)> onStatus) override {
    auto& server = StreamServer::shared();
    server.setPaused(paused);
    server.setOnStatus(std::move(onStatus));
    server.start();
  }
  void startLocalAPI() override {
    auto& api = LocalAPI::shared();
    AppRoutes::registerRoutes(api);
    api.start();
  }
  void startTerminalServer(bool paused, std::function<void(int)> onChange) override {
    auto& server = TerminalServer::shared();
    server.setPaused(paused);
    server.setOnChange(std::move(onChange));
    server.start();
  }

  void ensureLaunchAgent() override {
    Runtime::detached([] { ServerInstaller::ensure(); });
  }
  void restartLaunchAgent() override {
    Runtime::detached([] { ServerInstaller::restart(); });
  }
  void prefetchAccessCode() override {
    Runtime::detached([] { (void)AccessCode::value(); });
  }
  void applyPaused(bool paused) override {
    StreamServer::shared().setPaused(paused);
    // Pausing detaches every terminal connection, at every assignment; resuming reopens nothing.
    TerminalServer::shared().setPaused(paused);
  }
};

}  // namespace

std::shared_ptr<AppServices> AppServices::system() {
  return std::make_shared<SystemServices>();
}

AppModel& AppModel::shared() {
  static auto* model = new AppModel(Options{.services = AppServices::system()});
  return *model;
}

}  // namespace tavlo
