#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

// The applications of the Linux desktop, as the Mac's workspace knows its bundles: freedesktop
// desktop entries, whose desktop-file id stands in for the bundle identifier.
namespace platform::workspace {

// One application's desktop entry.
struct DesktopEntry {
  // The desktop-file id: the entry's path below its applications folder without ".desktop",
  // subfolders joined with "-" ("kde/kate.desktop" is "kde-kate").
  std::string id;
  // The entry's file.
  std::string path;
  std::string name;
  // The command line, field codes and all.
  std::string exec;
  // The class its windows carry in WM_CLASS, when the entry names one (StartupWMClass).
  std::string windowClass;
  // Its icon: a name in the icon theme, or a file's absolute path.
  std::string icon;
  // Not an application the user opens: NoDisplay or Hidden is true.
  bool background = false;
};

// An application with a window on the X display (DISPLAY): the windows of one process that the
// window manager lists (_NET_CLIENT_LIST), joined with the desktop entry of the application.
struct RunningApplication {
  DesktopEntry entry;
  pid_t pid = 0;
  // One of its windows is the active one (_NET_ACTIVE_WINDOW).
  bool active = false;
  // Every one of its windows is minimised.
  bool hidden = false;
  // Its windows, in the window manager's order.
  std::vector<uint32_t> windows;
};

// The folders that hold desktop entries, first the one that wins: $XDG_DATA_HOME/applications
// (~/.local/share/applications when unset), then each folder of $XDG_DATA_DIRS
// (/usr/local/share:/usr/share when unset) with /applications.
std::vector<std::string> application_folders();

// The entry in the file at `path` with the id `id`; nothing when the file cannot be read, has no
// [Desktop Entry] group, is not of Type Application or has no Name. Only a regular file of at most
// kDesktopEntryLimit bytes is read (a link to one is followed), without waiting on anything else.
std::optional<DesktopEntry> read_desktop_entry(const std::string& path, const std::string& id);
// The same for the text of an entry's file.
std::optional<DesktopEntry> parse_desktop_entry(std::string_view text, const std::string& path,
                                                const std::string& id);
// Real entries, translations and all, stay far below this.
inline constexpr std::size_t kDesktopEntryLimit = 1024 * 1024;

// Every application's entry, folder by folder, in the order each folder lists them (subfolders
// included); of entries with one id only the first counts. Folders that cannot be read add
// nothing.
std::vector<DesktopEntry> desktop_entries();

// The PNG file of an icon: an absolute path as it stands, else the theme's (hicolor) picture of
// that name nearest to 96 pixels, else one in a pixmaps folder; nothing when none exists.
std::optional<std::string> icon_file(const std::string& icon);

// The command line of an entry's Exec as separate arguments: quoting undone, field codes (%f,
// %U, ...) dropped and "%%" made "%". Empty when the line is not well quoted.
std::vector<std::string> exec_arguments(const std::string& exec);

// The running applications that have a desktop entry (not a background one), in the order the
// window manager lists their first windows. A window belongs to the entry whose StartupWMClass,
// or else whose id, equals its WM_CLASS class or instance (letter case aside). Empty without a
// display or a window manager that lists its clients.
std::vector<RunningApplication> running_applications(const std::vector<DesktopEntry>& entries);

// Un-minimises the application's windows and asks the window manager to activate the last one.
bool activate(const RunningApplication& app);
// Minimises every window of the application (WM_CHANGE_STATE to IconicState).
bool hide(const RunningApplication& app);
// Asks each window to close (WM_DELETE_WINDOW) and ends the process with SIGTERM when one does
// not take that request; `force` ends it with SIGKILL at once.
bool quit(const RunningApplication& app, bool force);
// Starts the entry's command as an argument list, never through a shell, in a session of its own.
tavlo::Result<void> launch(const DesktopEntry& entry);

}  // namespace platform::workspace
