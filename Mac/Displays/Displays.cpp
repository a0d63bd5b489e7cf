/*
 * Passes the platform's display sleep and wake changes on to the log and one callback, and asks
 * the platform to wake or sleep the displays. A change travels from the platform's observer
 * through the main thread's queue to `changed`. Work that runs later holds a weak pointer to
 * `lifetime_` and does nothing once the object is gone.
 */
#include "Mac/Displays/Displays.h"

#include <QTimer>
#include <algorithm>

#include "Mac/Core/AppLog.h"
#include "Mac/Core/Runtime.h"
#include "common/process.h"
#include "platform/tools/tools.h"

namespace tavlo {

namespace {

// Keeps the displays awake for two seconds as if the user were there.
constexpr const char* kCaffeinate = "/usr/bin/caffeinate";

}  // namespace

Displays& Displays::shared() {
  // Never destroyed: the platform may still tell a change while static objects go away.
  static auto* displays = new Displays();
  return *displays;
}

Displays::Displays() : Displays(Options{}) {}

Displays::Displays(Options options) : options_(options) {
  // Filled in here so that the other methods can use `power` without a null check.
  if (!options_.power) options_.power = &platform::displays::DisplayPower::shared();
}

Displays::~Displays() {
  // An object that never started leaves the observer alone, as it may belong to another.
  if (started_) options_.power->observe(nullptr);
}

void Displays::start() {
  if (started_) return;
  started_ = true;
  if (options_.power->how() != "dpms")
    log("displays: nothing here turns the displays off; their sleep is only recorded");
  std::weak_ptr<int> alive = lifetime_;
  options_.power->observe([this, alive](bool on) {
    Runtime::onMain([this, alive, on] {
      // Checked on the main thread, when the change is delivered, since the object may go away
      // while it is queued.
      if (!alive.expired()) changed(on);
    });
  });
}

void Displays::changed(bool on) {
  log(on ? "displays woke" : "displays slept");
  if (onChange_) onChange_(on);
}

void Displays::wake() {
  options_.power->declare_user_activity();
  Runtime::detached([] {
    if (auto program = platform::tools::resolve(kCaffeinate))
      (void)start_detached(*program, {"-u", "-t", "2"});
  });
}

void Displays::sleep(std::function<void()> slept) {
  std::weak_ptr<int> alive = lifetime_;
  QTimer::singleShot(options_.sleepDelay, [this, alive, slept = std::move(slept)] {
    if (alive.expired()) return;
    options_.power->sleep_now();
    if (slept) slept();
  });
}

bool Displays::allAsleep() const {
  return allAsleep(options_.power->online());
}

bool Displays::allAsleep(const std::vector<platform::displays::DisplayState>& displays) {
  bool any = false;
  for (const auto& display : displays) {
    // Both numbers must match; a display sharing just one of them counts as real.
    if (display.vendor == kVirtualVendor && display.model == kVirtualModel) continue;
    if (!display.asleep) return false;
    any = true;
  }
  // Still false when the list was empty or held just the virtual display.
  return any;
}

std::optional<double> Displays::secondsSinceInput() const {
  return options_.power->seconds_since_input();
}

}  // namespace tavlo
