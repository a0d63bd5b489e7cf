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
// desktop's own "Screenshots" in the user's pictures folder when that exists, else the Desktop).
// Any other name, compared exactly, has no folder.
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

// At most the 80 newest entries of a quick folder: regular files and ".app" bundles alone (no
// links, which are never served), no hidden names, and in "screenshots" only screenshot and
// screen-recording files. Nothing for an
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

// A file being received: written as it arrives into a file of its destination folder that has no
// name yet, and named only once it is whole, so that a cut or failed transfer leaves nothing
// behind, a kill of the daemon included. (Where the folder's file system cannot make a file without
// a name, a hidden temporary name stands in, removed the same way.) Not thread-safe; blocking.
class IncomingFile {
 public:
  IncomingFile(IncomingFile&& other) noexcept;
  IncomingFile& operator=(IncomingFile&&) = delete;
  ~IncomingFile();

  // A new incoming file in the folder open as `folder`, whose path is `path`.
  static tavlo::Result<IncomingFile> open(tavlo::UniqueFd folder, std::string path);

  // Appends a piece; the error is the system's.
  tavlo::Result<void> write(std::string_view piece);
  uint64_t size() const { return size_; }
  // Gives the file the name `name` in its folder; EEXIST when something is there already.
  tavlo::Result<void> name_as(const std::string& name);

  int folder() const { return folder_.get(); }
  // The hidden name the file has until it is named; empty when it has none.
  const std::string& temporary_name() const { return temporary_name_; }

 private:
  IncomingFile(tavlo::UniqueFd folder, std::string path)
      : folder_(std::move(folder)), path_(std::move(path)) {}

  tavlo::UniqueFd folder_;
  std::string path_;  // the folder's path, for error texts
  tavlo::UniqueFd file_;
  std::string temporary_name_;  // empty for a file without a name
  uint64_t size_ = 0;
  bool named_ = false;
};

struct SavedFile {
  std::string name;  // the last component, as text
  std::string path;
};

// A new incoming file in the Downloads folder (which is not created). The error is the system's.
tavlo::Result<IncomingFile> incoming_download();
// Names the whole incoming file in Downloads: `safe_file_name(name)` ("From iPhone" when it has
// none), or, when that is taken, the first free "stem n.ext" for n = 2, 3, ... A name is claimed
// by linking the file there, which fails rather than replace, so two uploads of one name never
// share a file and nothing already there, a dangling link included, is written through.
tavlo::Result<SavedFile> keep_download(IncomingFile& file, std::string_view name);
// Both steps with the whole of `data`.
tavlo::Result<SavedFile> upload_destination(std::string_view name, std::string_view data);

// The folder for clipboard files: "tavlod-clip" in the user's temporary folder ($TMPDIR, else
// $XDG_RUNTIME_DIR; in the shared /tmp it carries the user id), private to this user.
std::string clipboard_folder();

// A new incoming file in the clipboard folder. The folder is made private to this user (0700)
// and refused when it is a link or belongs to someone else.
tavlo::Result<IncomingFile> incoming_clipboard_file();
// Makes the whole incoming file the only file of the clipboard folder, named
// `safe_file_name(name)` or "clipboard", and gives its path. Runs one at a time.
tavlo::Result<std::string> keep_clipboard_file(IncomingFile& file, std::string_view name);
// Both steps with the whole of `data`.
tavlo::Result<std::string> save_clipboard_file(std::string_view name, std::string_view data);

}  // namespace tavlod::files
