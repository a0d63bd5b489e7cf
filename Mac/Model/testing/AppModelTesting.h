/*
 * Lets a test run the app model with no real service behind it. Questions are answered from public
 * fields that the test sets beforehand, and requests that start or change something append a short
 * text to `calls`, so one comparison checks both what was started and in which order. Plain state
 * reads leave no entry. The stream and terminal servers' callbacks are kept rather than run, so
 * the test decides when a status or a change arrives.
 */
#pragma once

// Helpers for tests that drive the app model: a Qt application object, event loops that run
// until a condition holds, and services that record what the model starts.

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <QCoreApplication>

#include "Mac/Core/testing/EventLoop.h"
#include "Mac/Model/AppModel.h"

namespace tavlo::testing {

// The condition looks at the clock alone, so the loop runs for the full span whatever happens in
// it. This suits a check that something does not happen, which has no condition to wait for.
inline void spinFor(std::chrono::milliseconds span) {
  auto until = std::chrono::steady_clock::now() + span;
  spinUntil([&] { return std::chrono::steady_clock::now() > until; });
}

// Records what the model starts and asks, in order.
class RecordingServices : public AppServices {
 public:
  bool screenRecording() override { return screen; }
  bool accessibility() override { return accessible; }
  bool fullDiskAccess() override { return disk; }
  // Asking grants nothing by itself: the answer is `screen` as the test left it.
  bool requestScreenRecording() override {
    calls.push_back("request screen recording");
    return screen;
  }
  void promptAccessibility() override { calls.push_back("prompt accessibility"); }
  std::optional<std::string> unavailable(Permission permission) override {
    auto reason = unavailableReasons.find(permission);
    if (reason == unavailableReasons.end()) return std::nullopt;
    return reason->second;
  }
  // `done` runs before this call returns, and its reason comes from the same table that
  // `unavailable` reads.
  void checkAutomation(bool ask, AutomationDone done) override {
    calls.push_back(ask ? "automation asking" : "automation");
    done(automation, unavailable(Permission::automation));
  }
  void openSettingsPage(const std::string& url) override { calls.push_back("open " + url); }
  void relaunch() override { calls.push_back("relaunch"); }
  bool loginItemEnabled() override { return loginItem; }
  Result<void> setLoginItem(bool on) override {
    calls.push_back(on ? "login item on" : "login item off");
    // A refused change is still recorded, but `loginItem` keeps its former value, so a later
    // `loginItemEnabled` tells the truth.
    if (loginFailure) return Error{*loginFailure};
    loginItem = on;
    return {};
  }
  std::optional<std::string> otherCopy() override { return other; }
  void startStreamServer(bool paused, std::function<void(const StreamStatus&)> callback) override {
    calls.push_back(paused ? "stream paused" : "stream");
    onStatus = std::move(callback);
  }
  void startLocalAPI() override { calls.push_back("local API"); }
  void startDisplays() override { calls.push_back("displays"); }
  void startHomeAssistant() override { calls.push_back("home assistant"); }
  void startTerminalServer(bool paused, std::function<void(int)> callback) override {
    calls.push_back(paused ? "terminal paused" : "terminal");
    onChange = std::move(callback);
  }
  void startMonitors() override { calls.push_back("monitors"); }
  void ensureLaunchAgent() override { calls.push_back("ensure"); }
  void restartLaunchAgent() override { calls.push_back("restart"); }
  std::string serverProblem() override { return problem; }
  void prefetchAccessCode() override { calls.push_back("access code"); }
  void applyPaused(bool paused) override { calls.push_back(paused ? "pause" : "resume"); }

  bool screen = true, accessible = true, disk = false, loginItem = false;
  PermissionsModel::AutomationStatus automation = PermissionsModel::AutomationStatus::unknown;
  // The permissions this computer can't give, with the reason.
  std::map<Permission, std::string> unavailableReasons;
  std::optional<std::string> other;
  std::string problem;
  std::optional<std::string> loginFailure;
  std::vector<std::string> calls;
  // Empty until `startStreamServer` has run, and calling an empty std::function throws, so start
  // the stream before reporting a status. A second start replaces the callback.
  std::function<void(const StreamStatus&)> onStatus;
  std::function<void(int)> onChange;
};

}  // namespace tavlo::testing
