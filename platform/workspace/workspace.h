#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "common/result.h"

// What the Mac's Finder and `open` do for Tavlo, done by the Linux desktop.
namespace platform::workspace {

// The failure of `reveal` when this machine has no file manager to show anything with.
inline constexpr std::string_view kNoFileManager = "no file manager on this Mac";

// Opens the app of `bundle` in the background, as `open -g` does: starts the bundle's own
// `Contents/MacOS/Tavlo` in a session of its own, with no descriptor of ours, and does not wait
// for it. Fails when it cannot be started.
tavlo::Result<void> open_app(const std::string& bundle);

// Opens the app as `open_app` does, then watches it for `settle`: an app that ends within it with
// a failure (it could not start, say with no display to show on) is a failure naming how it
// ended. One that ends with status 0 has handed over to a copy already running, and one ended by
// SIGKILL or SIGTERM was ended from outside after it had started.
tavlo::Result<void> open_app_settled(const std::string& bundle, std::chrono::milliseconds settle);

// Shows `path` selected in the file manager, as `open -R` does: through the freedesktop file
// manager interface (org.freedesktop.FileManager1.ShowItems) on the session bus where a file
// manager offers it, otherwise by opening the folder that holds `path` with `xdg-open`. Fails
// with `kNoFileManager` as the message when neither exists.
tavlo::Result<void> reveal(const std::string& path);

// Hands `url` to the desktop's opener (`xdg-open`), as `open <url>` does: the user's browser for a
// web page, the file manager for a folder's "file://" address. Does not wait for it; fails when
// there is no opener or it cannot be started.
tavlo::Result<void> open_url(const std::string& url);

// "file://" and `path` with every byte outside the unreserved characters and "/" percent-encoded.
std::string file_uri(std::string_view path);

}  // namespace platform::workspace
