#pragma once

#include <string>

#include <nlohmann/json_fwd.hpp>

#include "Mac/API/LocalAPI.h"

namespace tavlo {

// The clipboard routes: the phone reads what is on the Mac's clipboard (GET /api/clipboard) and
// puts a text, a file it picked, or the newest screenshot or download there (POST
// /api/clipboard); the daemon puts a file the phone uploaded for the clipboard there (POST
// /internal/clipboard-file). Every write records the clipboard's new change count as the app's
// own (`ClipboardWatch::setOwn`), so the stream never announces it as a change made on the Mac.
// Stateless: the clipboard itself is read and written on the GUI thread, everything else on the
// request's task.
class ClipboardRoutes {
 public:
  static void registerRoutes(LocalAPI& api);

  // What the clipboard holds, first of: "hidden" (a password manager's secret), "files" (at most
  // 20), "image" (a JPEG of at most 900 pixels on its longest side, 4096 with `full`), "url" or
  // "text" (cut at 20,000 user-perceived characters, 1,000,000 with `full`), "empty"; each with
  // the clipboard's `changeCount`. Runs on the GUI thread.
  static nlohmann::ordered_json snapshot(bool full);

  static APIResponse setClipboard(const APIRequest& request);
  static APIResponse clipboardFile(const APIRequest& request);

  // `text` cut after its first `limit` user-perceived characters (grapheme clusters), and
  // whether anything was cut.
  static std::pair<std::string, bool> truncated(const std::string& text, std::size_t limit);
};

}  // namespace tavlo
