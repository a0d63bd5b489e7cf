#pragma once

// An updater for tests of its callers: it records the checks asked of it, holds the settings and
// the can-check flag a test gives it, and hands the test its delegate to play the framework's
// callbacks.

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "platform/updater/updater.h"

namespace platform::updater::testing {

// What the test reads and drives; shared with the updater, which the caller owns.
struct FakeUpdaterState {
  UpdaterDelegate* delegate = nullptr;
  std::string version;  // the version the updater was made for
  int background_checks = 0;
  int user_checks = 0;
  bool can_check = true;
  bool automatically_checks = true;
  bool automatically_downloads = true;
  std::map<int, std::function<void(bool)>> observers;
  int next_observer = 0;

  // Changes the can-check flag and tells every observer, as the framework does on any thread.
  void set_can_check(bool value) {
    can_check = value;
    for (auto& [id, observer] : observers) observer(value);
  }
};

// Not thread-safe: the test and the code under test take turns on one thread.
class FakeUpdater : public UpdaterBackend {
 public:
  explicit FakeUpdater(std::shared_ptr<FakeUpdaterState> state) : state_(std::move(state)) {}

  void start(UpdaterDelegate& delegate) override { state_->delegate = &delegate; }
  bool can_check() const override { return state_->can_check; }
  std::shared_ptr<void> observe_can_check(std::function<void(bool)> observer) override {
    int id = state_->next_observer++;
    state_->observers[id] = observer;
    observer(state_->can_check);
    return std::shared_ptr<void>(nullptr,
                                 [state = state_, id](void*) { state->observers.erase(id); });
  }
  void check_in_background() override { ++state_->background_checks; }
  void check_for_updates() override { ++state_->user_checks; }
  bool automatically_checks() const override { return state_->automatically_checks; }
  void set_automatically_checks(bool on) override { state_->automatically_checks = on; }
  bool automatically_downloads() const override { return state_->automatically_downloads; }
  void set_automatically_downloads(bool on) override { state_->automatically_downloads = on; }

 private:
  std::shared_ptr<FakeUpdaterState> state_;
};

}  // namespace platform::updater::testing
