#include "daemon/src/app_link/appwatch.h"

#include <signal.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/clock.h"
#include "common/encoding.h"
#include "daemon/src/core/log.h"
#include "daemon/src/core/runtime.h"
#include "platform/workspace/workspace.h"

namespace tavlod::app_link {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kTarget = "tavlod::app_link";
constexpr std::size_t kPathBuffer = 4096;

// The executable of a process as the system reports it; nothing when it cannot be read.
std::optional<std::string> executable_of(const std::string& link) {
  char buffer[kPathBuffer];
  ssize_t length = ::readlink(link.c_str(), buffer, sizeof buffer);
  if (length < 1) return std::nullopt;
  return tavlo::utf8_lossy(std::string_view(buffer, std::size_t(length)));
}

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

// Opens the app's bundle in the background; the reason when that could not be done.
asio::awaitable<tavlo::Result<void>> reopen_app() {
  auto bundle = app_bundle_path();
  if (!bundle) co_return tavlo::Error{"the daemon does not run from an app bundle"};
  co_return co_await core::run_blocking([&] { return platform::workspace::open_app(*bundle); });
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
  auto self = executable_of("/proc/self/exe");
  if (!self) return std::nullopt;
  return bundle_path_of(*self);
}

bool register_app_pid(AppWatchState& watch, int64_t pid) {
  auto id = static_cast<int32_t>(static_cast<uint32_t>(pid));
  if (id <= 0) return false;
  auto bundle = app_bundle_path();
  if (!bundle) return false;
  std::string expected = *bundle + "/Contents/MacOS/Tavlo";
  auto actual = executable_of("/proc/" + std::to_string(id) + "/exe");
  if (!actual) return false;
  if (*actual != expected && components(*actual) != components(expected)) return false;
  std::lock_guard lock(watch.pid_mutex);
  watch.registered = id;
  return true;
}

void forget_app_pid(AppWatchState& watch, int64_t pid) {
  auto id = static_cast<int32_t>(static_cast<uint32_t>(pid));
  std::lock_guard lock(watch.pid_mutex);
  if (watch.registered == id) watch.registered.reset();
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

asio::awaitable<void> run_app_watch(std::shared_ptr<AppWatchState> watch) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(kCheckInterval);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    auto pid = app_pid(*watch);
    if (!pid || ::kill(*pid, 0) == 0) continue;
    {
      // Whatever is registered by now is cleared, so that one ending is handled once.
      std::lock_guard lock(watch->pid_mutex);
      watch->registered.reset();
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
