#include "daemon/src/app_link/appwatch.h"

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/clock.h"
#include "common/encoding.h"
#include "common/process.h"
#include "daemon/src/core/log.h"
#include "daemon/src/core/runtime.h"
#include "platform/processes/processes.h"
#include "platform/workspace/workspace.h"

namespace tavlod::app_link {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

// Tells the watch that the registration changed. One buffered message is enough: the watch reads
// the registration afresh after each.
using Changes = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

constexpr std::string_view kTarget = "tavlod::app_link";
// A reopened app that cannot run (no display to show on, a broken install) ends within this, and
// the log says how it ended instead of nothing.
constexpr std::chrono::seconds kReopenSettle{1};

// The components of a path as a path comparison sees them: repeated "/" and "." components make
// no difference; a leading "/" is a component of its own.
std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> parts;
  if (path.starts_with('/')) parts.push_back("/");
  std::size_t at = 0;
  while (at <= path.size()) {
    std::size_t end = path.find('/', at);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(at, end - at);
    if (!part.empty() && part != ".") parts.push_back(part);
    at = end + 1;
  }
  return parts;
}

std::optional<std::string_view> parent_of(std::string_view path) {
  while (path.size() > 1 && path.ends_with('/')) path.remove_suffix(1);
  auto slash = path.rfind('/');
  if (slash == std::string_view::npos || path == "/") return std::nullopt;
  return slash == 0 ? path.substr(0, 1) : path.substr(0, slash);
}

// Opens the app's bundle in the background and watches it settle; the reason when it could not be
// started or ended at once.
asio::awaitable<tavlo::Result<void>> reopen_app() {
  auto bundle = app_bundle_path();
  if (!bundle) co_return tavlo::Error{"the daemon does not run from an app bundle"};
  co_return co_await core::run_blocking(
      [&] { return platform::workspace::open_app_settled(*bundle, kReopenSettle); });
}

// Registers `pid`, or clears the registration, and wakes the watch. The caller holds `pid_mutex`.
void change_registration(AppWatchState& watch, std::optional<int32_t> pid) {
  watch.registered = pid;
  if (watch.wake_watch) watch.wake_watch();
}

// Under `pid_mutex`.
void change_presence(AppWatchState& watch, bool present) {
  if (watch.app_present == present) return;
  watch.app_present = present;
  if (watch.wake_presence) watch.wake_presence();
}

enum class Waited { ended, changed };

// Waits until `pid` ends or the registration changes. The end is reported by the system through a
// process descriptor; where there is none for the process, it is checked every `interval`
// instead. A process that cannot be signalled counts as ended.
asio::awaitable<Waited> wait_for_end(AppWatchState& watch, int32_t pid, Changes& changes,
                                     std::chrono::milliseconds interval) {
  auto executor = co_await asio::this_coro::executor;
  if (::kill(pid, 0) != 0) co_return Waited::ended;
  int descriptor = int(::syscall(SYS_pidfd_open, pid, 0));
  if (descriptor >= 0) {
    asio::posix::stream_descriptor end(executor, descriptor);
    auto woken = co_await (end.async_wait(asio::posix::descriptor_base::wait_read, kAwait) ||
                           changes.async_receive(kAwait));
    co_return woken.index() == 0 ? Waited::ended : Waited::changed;
  }
  if (errno == ESRCH) co_return Waited::ended;
  asio::steady_timer timer(executor);
  for (;;) {
    timer.expires_after(interval);
    auto woken = co_await (timer.async_wait(kAwait) || changes.async_receive(kAwait));
    if (woken.index() == 1) co_return Waited::changed;
    watch.watch_wakes.fetch_add(1, std::memory_order_relaxed);
    if (::kill(pid, 0) != 0) co_return Waited::ended;
  }
}

}  // namespace

std::optional<std::string> bundle_path_of(std::string_view executable) {
  std::optional<std::string_view> bundle = executable;
  for (int level = 0; level < 3 && bundle; ++level) bundle = parent_of(*bundle);
  if (!bundle) return std::nullopt;
  std::string_view name = *bundle;
  auto slash = name.rfind('/');
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || name.substr(dot + 1) != "app") {
    return std::nullopt;
  }
  return std::string(*bundle);
}

std::optional<std::string> app_bundle_path() {
  auto self = tavlo::own_executable();
  if (!self) return std::nullopt;
  return bundle_path_of(tavlo::utf8_lossy(*self));
}

bool register_app_pid(AppWatchState& watch, int64_t pid) {
  {
    std::lock_guard lock(watch.pid_mutex);
    change_presence(watch, true);
  }
  auto id = static_cast<int32_t>(static_cast<uint32_t>(pid));
  if (id <= 0) return false;
  auto bundle = app_bundle_path();
  if (!bundle) return false;
  std::string expected = *bundle + "/Contents/MacOS/Tavlo";
  auto link = platform::processes::executable_link(id);
  if (!link) return false;
  auto actual = tavlo::utf8_lossy(*link);
  if (actual != expected && components(actual) != components(expected)) return false;
  watch_app_pid(watch, id);
  return true;
}

void watch_app_pid(AppWatchState& watch, int32_t pid) {
  std::lock_guard lock(watch.pid_mutex);
  change_registration(watch, pid);
}

void forget_app_pid(AppWatchState& watch, int64_t pid) {
  auto id = static_cast<int32_t>(static_cast<uint32_t>(pid));
  std::lock_guard lock(watch.pid_mutex);
  if (!watch.registered || watch.registered == id) change_presence(watch, false);
  if (watch.registered == id) change_registration(watch, std::nullopt);
}

bool app_present(AppWatchState& watch) {
  std::lock_guard lock(watch.pid_mutex);
  return watch.app_present;
}

std::optional<int32_t> app_pid(AppWatchState& watch) {
  std::lock_guard lock(watch.pid_mutex);
  return watch.registered;
}

bool allow_app_restart(AppWatchState& watch, std::chrono::steady_clock::time_point now) {
  std::lock_guard lock(watch.reopen_mutex);
  std::erase_if(watch.reopens, [now](auto at) {
    return at <= now &&
           std::chrono::duration_cast<std::chrono::seconds>(now - at) >= kRestartWindow;
  });
  if (watch.reopens.size() >= kRestartsPerWindow) return false;
  watch.reopens.push_back(now);
  return true;
}

asio::awaitable<void> run_app_watch(std::shared_ptr<AppWatchState> watch, AppWatchOptions options) {
  auto changes = std::make_shared<Changes>(co_await asio::this_coro::executor, 1);
  {
    std::lock_guard lock(watch->pid_mutex);
    watch->wake_watch = [weak = std::weak_ptr<Changes>(changes)] {
      if (auto changes = weak.lock()) changes->try_send(boost::system::error_code{});
    };
  }
  for (;;) {
    watch->watch_wakes.fetch_add(1, std::memory_order_relaxed);
    auto pid = app_pid(*watch);
    if (!pid) {
      co_await changes->async_receive(kAwait);
      continue;
    }
    if (co_await wait_for_end(*watch, *pid, *changes, options.check_interval) == Waited::changed) {
      continue;
    }
    {
      // Only an ending of the process still registered counts, and it is handled once: a goodbye
      // or another hello that came meanwhile leaves nothing to reopen.
      std::lock_guard lock(watch->pid_mutex);
      if (watch->registered != pid) continue;
      watch->registered.reset();
      change_presence(*watch, false);
    }
    if (!allow_app_restart(*watch, tavlo::Clock::get().monotonic_now())) {
      core::log::warn(
          kTarget,
          "Tavlo ended without quitting (pid {}) again; not reopening it, it keeps stopping", *pid);
      continue;
    }
    core::log::warn(kTarget, "Tavlo ended without quitting (pid {}); reopening it", *pid);
    auto reopened = co_await reopen_app();
    if (!reopened) core::log::warn(kTarget, "couldn't reopen Tavlo: {}", reopened.error().message);
  }
}

}  // namespace tavlod::app_link
