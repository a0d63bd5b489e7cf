#include "platform/workspace/workspace.h"

#include <unistd.h>

#include "common/files.h"
#include "common/process.h"
#include "platform/tools/tools.h"
#include "platform/workspace/file_manager.h"

namespace platform::workspace {

std::string file_uri(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string uri = "file://";
  for (unsigned char c : path) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 c == '-' || c == '.' || c == '_' || c == '~' || c == '/';
    if (plain) {
      uri += char(c);
    } else {
      uri += '%';
      uri += kHex[c >> 4];
      uri += kHex[c & 0xF];
    }
  }
  return uri;
}

tavlo::Result<void> open_app(const std::string& bundle) {
  std::string program = tavlo::join_path(bundle, "Contents/MacOS/Tavlo");
  if (::access(program.c_str(), X_OK) != 0) return tavlo::system_error(program, errno);
  return tavlo::start_detached(program, {});
}

tavlo::Result<void> open_url(const std::string& url) {
  auto opener = tools::resolve("xdg-open");
  if (!opener) return tavlo::Error{"no desktop opener (xdg-open) on this Mac"};
  // The opener may hand over to an application and take its time; it is reaped when it ends.
  return tavlo::start_detached(*opener, {url});
}

tavlo::Result<void> reveal(const std::string& path) {
  auto shown = show_items(file_uri(path));
  if (shown.outcome == ShowItemsOutcome::kShown) return {};
  if (shown.outcome == ShowItemsOutcome::kFailed)
    return tavlo::Error{"the file manager couldn't show it: " + shown.problem};

  // Without the file manager interface the folder itself is the most that can be shown.
  auto opener = tools::resolve("xdg-open");
  if (!opener) return tavlo::Error{std::string(kNoFileManager)};
  auto slash = path.rfind('/');
  std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  return tavlo::start_detached(*opener, {folder});
}

}  // namespace platform::workspace
