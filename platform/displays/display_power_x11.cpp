/*
 * Drives and reads the displays of an X server over one connection. The constructor decides once
 * whether DPMS is usable, and sleeping, waking and observing follow that choice: requests to the
 * server, or the state in `recorded_`. `mutex_` serialises the use of the connection;
 * `watchMutex_` guards the observer and the stop flag. Under DPMS the first observe() starts a
 * thread that polls the power state and reports differences, and the destructor stops and joins
 * it.
 */
#include <xcb/dpms.h>
#include <xcb/randr.h>
#include <xcb/screensaver.h>
#include <xcb/xcb.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/displays/display_power.h"
#include "platform/displays/edid_x11.h"
#include "platform/displays/recorded_sleep.h"
#include "platform/x11/x11.h"

namespace platform::displays {
namespace {

using x11::Reply;

// As many displays as the display system lists on a Mac.
constexpr std::size_t kMostDisplays = 16;
// DPMS tells no events: its state is looked at this often while someone observes it.
constexpr auto kWatchEvery = std::chrono::seconds(2);

// An X server's displays. With DPMS the server turns them off and on and says whether they are;
// without it (Xvfb) there is nothing to turn off, and the state asked for is recorded.
class X11DisplayPower final : public DisplayPower {
 public:
  X11DisplayPower(x11::Connection connection, xcb_screen_t* screen)
      : connection_(std::move(connection)), screen_(screen) {
    xcb_connection_t* c = connection_.get();
    randr_ = x11::randr_monitors(c);
    edid_ = x11::intern(c, "EDID");
    screensaver_ = x11::has_extension(c, &xcb_screensaver_id);
    if (x11::has_extension(c, &xcb_dpms_id)) {
      // The extension can be present on a server whose displays cannot be powered down, so the
      // capability is asked for as well; no reply counts as not capable.
      Reply<xcb_dpms_capable_reply_t> capable(
          xcb_dpms_capable_reply(c, xcb_dpms_capable(c), nullptr));
      dpms_ = capable && capable->capable;
    }
  }

  ~X11DisplayPower() override {
    {
      // Set under the mutex so that the watcher cannot miss it between testing `stopping_` and
      // starting to wait, which would delay the join by up to two seconds.
      std::lock_guard guard(watchMutex_);
      stopping_ = true;
    }
    watchWake_.notify_all();
    if (watcher_.joinable()) watcher_.join();
  }

  std::vector<DisplayState> online() override {
    std::lock_guard guard(mutex_);
    xcb_connection_t* c = connection_.get();
    bool asleep = asleepLocked();
    std::vector<DisplayState> displays;
    for (const auto& monitor : x11::monitors(c, screen_, randr_)) {
      if (displays.size() == kMostDisplays) break;
      DisplayState state;
      // The assignment replaces the whole state, so `asleep` is filled in after it. DPMS has one
      // level for the server, hence one value for all displays.
      if (auto identity = identify_edid(monitor_edid(c, edid_, randr_, monitor))) state = *identity;
      state.asleep = asleep;
      displays.push_back(state);
    }
    return displays;
  }

  void declare_user_activity() override {
    {
      std::lock_guard guard(mutex_);
      xcb_connection_t* c = connection_.get();
      // Input as far as the screen saver and the idle time go.
      xcb_force_screen_saver(c, XCB_SCREEN_SAVER_RESET);
      if (dpms_) xcb_dpms_force_level(c, XCB_DPMS_DPMS_MODE_ON);
      // xcb buffers requests that expect no reply; without the flush they could stay unsent.
      xcb_flush(c);
    }
    // Comes after the block, so that `mutex_` is free while `recorded_` handles the change.
    if (!dpms_) recorded_.set(false);
  }

  void sleep_now() override {
    if (!dpms_) {
      recorded_.set(true);
      return;
    }
    std::lock_guard guard(mutex_);
    xcb_connection_t* c = connection_.get();
    // Forcing a level needs DPMS enabled.
    Reply<xcb_dpms_info_reply_t> info(xcb_dpms_info_reply(c, xcb_dpms_info(c), nullptr));
    if (info && !info->state) xcb_dpms_enable(c);
    xcb_dpms_force_level(c, XCB_DPMS_DPMS_MODE_OFF);
    xcb_flush(c);
  }

  std::optional<double> seconds_since_input() override {
    if (!screensaver_) return std::nullopt;
    std::lock_guard guard(mutex_);
    xcb_connection_t* c = connection_.get();
    Reply<xcb_screensaver_query_info_reply_t> info(
        xcb_screensaver_query_info_reply(c, xcb_screensaver_query_info(c, screen_->root), nullptr));
    if (!info) return std::nullopt;
    return info->ms_since_user_input / 1000.0;
  }

  void observe(std::function<void(bool awake)> observer) override {
    if (!dpms_) {
      recorded_.observe(std::move(observer));
      return;
    }
    {
      std::lock_guard guard(watchMutex_);
      observer_ = std::move(observer);
    }
    // A later observe() only swaps the function; the running thread uses the new one from its next
    // report on.
    if (!watcher_.joinable()) watcher_ = std::thread([this] { watch(); });
  }

  std::string how() const override { return dpms_ ? "dpms" : "recorded"; }

 private:
  bool asleepLocked() {
    if (!dpms_) return recorded_.asleep();
    xcb_connection_t* c = connection_.get();
    Reply<xcb_dpms_info_reply_t> info(xcb_dpms_info_reply(c, xcb_dpms_info(c), nullptr));
    // Standby and suspend count as asleep too. A disabled DPMS or a failed request counts as
    // awake.
    return info && info->state && info->power_level != XCB_DPMS_DPMS_MODE_ON;
  }

  void watch() {
    std::optional<bool> last;
    std::unique_lock lock(watchMutex_);
    while (!stopping_) {
      lock.unlock();
      bool asleep;
      {
        std::lock_guard guard(mutex_);
        asleep = asleepLocked();
      }
      lock.lock();
      // The first look only fills `last`, so an observer hears changes and not the starting state.
      if (last && *last != asleep && observer_) {
        // Called through a copy with the lock released, so that the observer may call observe() or
        // take its time without holding up others that need `watchMutex_`.
        auto observer = observer_;
        lock.unlock();
        observer(!asleep);
        lock.lock();
      }
      last = asleep;
      watchWake_.wait_for(lock, kWatchEvery, [this] { return stopping_; });
    }
  }

  std::mutex mutex_;  // the connection
  x11::Connection connection_;
  xcb_screen_t* screen_;
  bool randr_ = false;
  bool dpms_ = false;
  bool screensaver_ = false;
  xcb_atom_t edid_ = XCB_ATOM_NONE;
  RecordedSleep recorded_;

  // Lock order: `watchMutex_` may be taken before `mutex_`, never the other way.
  std::mutex watchMutex_;
  std::condition_variable watchWake_;
  std::function<void(bool)> observer_;
  bool stopping_ = false;
  std::thread watcher_;
};

}  // namespace

std::unique_ptr<DisplayPower> create_x11(const std::string& display) {
  int number = 0;
  auto connection = x11::open_display(display, &number);
  if (!connection) return nullptr;
  xcb_screen_t* screen = x11::screen_at(connection.get(), number);
  if (!screen) return nullptr;
  return std::make_unique<X11DisplayPower>(std::move(connection), screen);
}

}  // namespace platform::displays
