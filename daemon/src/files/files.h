#pragma once

// The daemon's own file functions: the quick folders (Downloads, Desktop, screenshots), safe file
// names, listing, kinds and MIME types, uploads into Downloads, clipboard files and thumbnails.
// Every function is synchronous and may block on the disk or a child process; the handlers run
// them on the blocking pool unless they say otherwise.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/files.h"
#include "common/result.h"

namespace tavlod::files {

// The folder of a quick-folder name: "downloads" and "desktop" under the home folder, and
// "screenshots" (the system's screenshot location when it names an existing folder, else the
// Desktop). Any other name, compared exactly, has no folder.
std::optional<std::string> folder_path(std::string_view folder);

// `name` trimmed of Unicode white space when that is 1 to 255 bytes long, holds no "/", "\" or
// NUL and does not begin with "."; otherwise nothing.
std::optional<std::string> safe_file_name(std::string_view name);

// "image", "video", "audio", "pdf", "archive", "text", "app" or "file", by the lower-cased
// extension of the last path component.
std::string file_kind(std::string_view name);
// The content type served for a file, by the same extension.
std::string mime_type(std::string_view name);

struct FileEntry {
  std::string name;      // invalid UTF-8 replaced
  uint64_t size = 0;     // 0 for an application bundle
  int64_t modified = 0;  // Unix seconds
  std::string kind;
};

// At most the 80 newest entries of a quick folder: no hidden names, no folders but ".app"
// bundles, and in "screenshots" only screenshot and screen-recording files. Nothing for an
// unknown folder or one that cannot be read.
std::optional<std::vector<FileEntry>> list_folder(std::string_view folder);

// Whether the quick folder lies in the secret store (a link can put it there): its files are then
// out of the phone's reach.
bool in_secret_store(std::string_view folder);

// The path of the regular file `name` in a quick folder, judged without following a symbolic
// link; nothing for an unknown folder, an unsafe name or anything but a regular file.
std::optional<std::string> resolve_folder_file(std::string_view folder, std::string_view name);

// A regular file of a quick folder, opened for reading. The path is opened without following a
// link and the opened file itself is checked, so nothing swapped in after the check is served.
struct OpenedFile {
  tavlo::UniqueFd fd;
  uint64_t size = 0;
};
std::optional<OpenedFile> open_folder_file(std::string_view folder, std::string_view name);

// A PNG of at most 360 pixels of the file at `path`, made by the system's thumbnailer and cached
// in Library/Caches/Tavlo/thumbs by path and modification time; nothing when none can be made.
std::optional<std::string> thumbnail_png(const std::string& path);

struct SavedFile {
  std::string name;  // the last component, as text
  std::string path;
};

// Writes `data` as a new file in the Downloads folder (which is not created): under
// `safe_file_name(name)` ("From iPhone" when it has none), or, when that is taken, the first free
// "stem n.ext" for n = 2, 3, ... A name is claimed by creating the file exclusively, so two
// uploads of one name never write into the same file. The error is the system's.
tavlo::Result<SavedFile> upload_destination(std::string_view name, std::string_view data);

// The folder for clipboard files: "tavlod-clip" in the user's temporary folder ($TMPDIR, else
// $XDG_RUNTIME_DIR; in the shared /tmp it carries the user id), private to this user.
std::string clipboard_folder();

// Writes `data` as the only file of the clipboard folder, named `safe_file_name(name)` or
// "clipboard", and gives its path. The folder is made private to this user (0700) and refused
// when it is a link or belongs to someone else. Runs one at a time.
tavlo::Result<std::string> save_clipboard_file(std::string_view name, std::string_view data);

}  // namespace tavlod::files
