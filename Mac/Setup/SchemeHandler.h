#pragma once

#include <optional>
#include <string>

namespace tavlo {

// Makes the running app the desktop's handler of "tavlo:" links, so that a link opened in a
// browser or by another program starts this program with the link as its argument, which hands
// it to the copy that runs. The desktop finds handlers through entries in the user's applications
// folder and a default chosen with `xdg-mime`; the entry names this program by its path, so it
// is written again when the bundle has moved. Static operations only.
class SchemeHandler {
 public:
  // The desktop-file id of the entry.
  static constexpr const char* kEntryName = "com.velmora.tavlo.mac.desktop";
  static constexpr const char* kMimeType = "x-scheme-handler/tavlo";

  // <XDG_DATA_HOME or ~/.local/share>/applications/com.velmora.tavlo.mac.desktop
  static std::string entryPath();
  // The entry that opens `program` with the link.
  static std::string entry(const std::string& program);

  // Writes the entry for `program` (this program when none) when it is missing or names another
  // place, and then makes it the scheme's default, which runs xdg-mime for a moment (at most
  // 5 s). What could not be done is logged; links may then not reach the app, and nothing else
  // changes.
  static void ensure(const std::optional<std::string>& program = std::nullopt);
};

}  // namespace tavlo
