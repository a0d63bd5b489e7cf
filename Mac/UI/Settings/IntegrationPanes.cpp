#include "Mac/UI/Settings/IntegrationPanes.h"

#include <unistd.h>

#include <algorithm>

#include "Mac/Core/AppLog.h"
#include "platform/defaults/defaults.h"

namespace tavlo {
namespace {

constexpr const char* kBackendKey = "terminal.backend";
constexpr const char* kFoldersKey = "terminal.projectFolders";

bool executable(const char* path) {
  return ::access(path, X_OK) == 0;
}

void storeFolders(const std::vector<std::string>& folders) {
  std::vector<platform::Plist> items;
  for (const auto& folder : folders) items.push_back(platform::Plist::string(folder));
  if (auto saved = platform::Defaults::standard().set(kFoldersKey, platform::Plist::array(items));
      !saved) {
    log("terminal: couldn't save the project folders: " + saved.error().message);
  }
}

}  // namespace

TerminalPaneModel::Installed TerminalPaneModel::Installed::onThisMac() {
  Installed installed;
  installed.vaz = executable(kVazServer);
  for (const char* tmux : {"/opt/homebrew/bin/tmux", "/usr/local/bin/tmux", "/usr/bin/tmux"}) {
    installed.tmux = installed.tmux || executable(tmux);
  }
  return installed;
}

TerminalBackend TerminalPaneModel::stored() {
  auto raw = platform::Defaults::standard().stringValue(kBackendKey);
  for (auto backend : {TerminalBackend::automatic, TerminalBackend::vaz, TerminalBackend::tmux,
                       TerminalBackend::shell}) {
    if (raw && *raw == BackendChoice::rawValue(backend)) return backend;
  }
  return TerminalBackend::automatic;
}

void TerminalPaneModel::store(TerminalBackend backend) {
  if (auto saved = platform::Defaults::standard().set(
          kBackendKey, platform::Plist::string(BackendChoice::rawValue(backend)));
      !saved) {
    log("terminal: couldn't save the backend: " + saved.error().message);
  }
}

std::vector<std::pair<TerminalBackend, std::string>> TerminalPaneModel::options(
    const Installed& installed) {
  std::string automatic = installed.vaz ? "Vaz" : installed.tmux ? "tmux" : "plain shells";
  return {{TerminalBackend::automatic, "Automatic (" + automatic + ")"},
          {TerminalBackend::vaz, installed.vaz ? "Vaz" : "Vaz (not installed)"},
          {TerminalBackend::tmux, installed.tmux ? "tmux" : "tmux (not installed)"},
          {TerminalBackend::shell, "Plain shells"}};
}

std::string TerminalPaneModel::footer(TerminalBackend effective) {
  switch (effective) {
    case TerminalBackend::vaz:
      return "Your iPhone sees your Vaz sessions and their tabs, and new tabs open in Vaz on the "
             "Mac too.";
    case TerminalBackend::tmux:
      return "Your iPhone sees your tmux sessions and windows; new tabs are new tmux windows, and "
             "they keep running when the phone leaves.";
    default:
      return "Each tab on your iPhone is a login shell run by Tavlo. It keeps running while Tavlo "
             "is open.";
  }
}

std::string TerminalPaneModel::abbreviated(const std::string& path, const std::string& home) {
  std::string trimmed = home;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  if (trimmed.empty() || trimmed == "/") return path;
  if (path == trimmed) return "~";
  if (path.starts_with(trimmed + "/")) return "~" + path.substr(trimmed.size());
  return path;
}

void TerminalPaneModel::add(std::vector<std::string>& folders,
                            const std::vector<std::string>& chosen) {
  for (const auto& path : chosen) {
    if (std::find(folders.begin(), folders.end(), path) == folders.end()) folders.push_back(path);
  }
  storeFolders(folders);
}

void TerminalPaneModel::remove(std::vector<std::string>& folders, const std::string& path) {
  std::erase(folders, path);
  storeFolders(folders);
}

std::string AboutPaneModel::version(const std::optional<std::string>& infoPlistPath) {
  std::optional<platform::Plist> info;
  if (infoPlistPath) info = platform::Plist::readFile(*infoPlistPath);
  auto text = [&](const char* key) -> std::string {
    if (!info) return "\u2014";
    auto value = info->get(key);
    return value ? value->stringValue().value_or("\u2014") : "\u2014";
  };
  return text("CFBundleShortVersionString") + " (" + text("CFBundleVersion") + ")";
}

std::string AboutPaneModel::subtitle(const std::string& version) {
  return "Version " + version + " \u00b7 \u00a9 2026 Tavlo";
}

}  // namespace tavlo
