#pragma once

// The watch on the Mac app: the app announces its process with a hello, the daemon accepts it
// only from the `Tavlo` of the bundle that holds the daemon itself, and reopens the app when that
// process ends without a goodbye, at most three times within ten minutes. Log target
// `tavlod::app_link`.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace tavlod::app_link {

inline constexpr std::chrono::seconds kCheckInterval{2};
inline constexpr std::chrono::seconds kRestartWindow{600};
inline constexpr std::size_t kRestartsPerWindow = 3;

// The registered Mac app process, and the recent times the app was reopened. Each member is
// guarded by the mutex above it; the two are never held together.
struct AppWatchState {
  std::mutex pid_mutex;
  std::optional<int32_t> registered;
  // Set by the watch task: wakes it after the registration changed. Called under `pid_mutex`;
  // never blocks.
  std::function<void()> wake_watch;
  // An app has said hello and has neither said goodbye nor ended since (an app not accepted for
  // the watch counts too, until its goodbye): there is an app to ask.
  bool app_present = false;
  // Set by a task that asks the app only while it is there: wakes it after `app_present`
  // changed. Called under `pid_mutex`; never blocks.
  std::function<void()> wake_presence;

  std::mutex reopen_mutex;
  std::vector<std::chrono::steady_clock::time_point> reopens;  // monotonic, oldest first

  // How often the watch has woken to look at the registration.
  std::atomic<uint64_t> watch_wakes{0};
};

struct AppWatchOptions {
  // Between two checks that the app lives, where the system cannot tell the watch when the app
  // ends.
  std::chrono::milliseconds check_interval{kCheckInterval};
};

// The bundle three levels above `executable` (X.app for X.app/Contents/MacOS/tavlod) when its
// last component has the extension "app" exactly; nothing otherwise. The inner names are not
// checked.
std::optional<std::string> bundle_path_of(std::string_view executable);
// The bundle that holds the daemon's own executable, or nothing.
std::optional<std::string> app_bundle_path();

// The app's hello: the app is present from now on. Accepts `pid` (its low 32 bits) as the
// watched app when it is above 0 and its executable is `Contents/MacOS/Tavlo` of the daemon's own
// bundle, byte for byte or as a path; replaces an earlier registration. A refusal changes no
// registration.
bool register_app_pid(AppWatchState& watch, int64_t pid);
// Makes `pid` the watched app without the checks above, replacing an earlier registration.
void watch_app_pid(AppWatchState& watch, int32_t pid);
// The app's goodbye: clears the registration when it holds exactly the low 32 bits of `pid`, and
// the app's presence then or when nothing was registered.
void forget_app_pid(AppWatchState& watch, int64_t pid);
std::optional<int32_t> app_pid(AppWatchState& watch);
bool app_present(AppWatchState& watch);

// Whether another reopening is allowed at `now` (fewer than three in the last ten minutes); an
// allowed one is recorded.
bool allow_app_restart(AppWatchState& watch, std::chrono::steady_clock::time_point now);

// The watch task: waits for the registered process to end; when it has ended while still
// registered, clears the registration and the app's presence and reopens the app in the background
// (the bundle's own Tavlo, started detached) when allowed. With nothing registered it sleeps until
// a registration wakes it; a process whose end the system cannot report is checked every
// `check_interval`. Never returns.
boost::asio::awaitable<void> run_app_watch(std::shared_ptr<AppWatchState> watch,
                                           AppWatchOptions options = {});

}  // namespace tavlod::app_link
