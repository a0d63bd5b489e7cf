#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "Mac/API/LocalAPI.h"

namespace tavlo {

// The phone's routes to the Mac's applications and links: the running applications (frontmost
// first) and the installed ones; activate, hide, quit and launch one by its bundle id (the
// desktop-file id of its entry); open a web, mail, call or map link with the user's default
// handler. Every handler may run on any thread; the installed list is cached behind its own lock.
class MacRoutes {
 public:
  // Registers the routes, and 5 s later scans the installed applications once on the blocking
  // pool, so that the phone's first request finds the list ready.
  static void registerRoutes(LocalAPI& api);
  // Where that scan runs: `work` after `delay`. Tests put their own in place to see the delay and
  // run the work themselves; nullptr brings back the runtime's blocking pool.
  using Scheduler =
      std::function<void(std::chrono::milliseconds delay, std::function<void()> work)>;
  static void setScheduler(Scheduler scheduler);

  // POST /api/open {"url"}: a link without a scheme gets "https://"; only the schemes http,
  // https, mailto, facetime, tel and maps are opened.
  static APIResponse open(const APIRequest& request);
  // The link as it would be opened: trimmed, "https://" put in front when it names no scheme;
  // nothing when it is empty, longer than `kLinkTextLimit` bytes or its scheme is not one of the
  // six.
  static std::optional<std::string> safeLink(const std::string& text);

  // The installed applications, [{"name", "bundleId" (the desktop-file id), "path" (its desktop
  // entry)}], background ones left out, by name without regard to case. Scanned at most once
  // every 600 s (by `Clock::get()`); concurrent callers wait for one scan.
  static nlohmann::ordered_json installed();
  // [{"name", "bundleId", "pid", "active", "hidden", "path"}]: the active application first, the
  // others by name without regard to case.
  static nlohmann::ordered_json running();

  static APIResponse activate(const APIRequest& request);
  static APIResponse hide(const APIRequest& request);
  static APIResponse quit(const APIRequest& request);
  static APIResponse launch(const APIRequest& request);
  // GET /api/icon?bundle=<path of an application's entry>: {"png": base64 of a 96 x 96 PNG},
  // rendered once per path and kept. Only entries in the folders the installed applications
  // come from are drawn; any other path is an unknown bundle.
  static APIResponse icon(const APIRequest& request);
};

}  // namespace tavlo
