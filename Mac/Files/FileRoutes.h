#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "Mac/API/LocalAPI.h"

namespace tavlo {

// The file API under /api/fs/: the phone browses, searches, changes, downloads and uploads the
// user's files with the user's rights. Paths are absolute; nothing confines them to a folder.
// Stateless: every operation may run on any thread, at the same time as any other; two requests
// on the same entries race in the file system, and each reports what the file system said.
class FileRoutes {
 public:
  // Registers the fourteen routes: roots, list, stat, mkdir, rename, move, copy, trash, thumb,
  // search, reveal and open as plain routes; get and put as stream routes.
  static void registerRoutes(LocalAPI& api);

  // ---- Shared rules ---------------------------------------------------------------------------

  // A phone-given path as an absolute, standardised path: blanks trimmed, a leading "~" replaced
  // by the home folder, "." and empty components dropped, ".." resolved, no trailing "/".
  // Nothing for a missing, blank or relative path, or one holding a NUL byte.
  static std::optional<std::string> path(const std::optional<std::string>& text);
  // A phone-given name of one entry, trimmed of white space; nothing when it is empty, "." or
  // "..", or holds "/" or a NUL byte.
  static std::optional<std::string> validName(const std::optional<std::string>& text);
  // Why a phone-given name, present and not blank, cannot name a new entry: the sentence the
  // phone is told. Nothing when it can: `validName` holds and it fits the file system's limit.
  static std::optional<std::string> nameProblem(const std::string& text);
  // The item record of the entry at `path` ({name, path, dir, size, modified, hidden, link, kind,
  // mime}); nothing when the entry cannot be read. A symbolic link is described by its target
  // where the target can be read.
  static std::optional<nlohmann::ordered_json> item(const std::string& path);
  // The first of "name", "base 2.ext", "base 3.ext", ... that is free in `folder`, as a path.
  // A dangling symbolic link counts as taken.
  static std::string unique(const std::string& folder, const std::string& name);

  // ---- Handlers -------------------------------------------------------------------------------

  static nlohmann::ordered_json rootsInfo();
  static APIResponse list(const APIRequest& request);
  static APIResponse stat(const APIRequest& request);
  static APIResponse search(const APIRequest& request);

  static APIResponse mkdir(const APIRequest& request);
  static APIResponse rename(const APIRequest& request);
  static APIResponse transfer(const APIRequest& request, bool copy);
  static APIResponse trash(const APIRequest& request);
  static APIResponse reveal(const APIRequest& request);
  static APIResponse open(const APIRequest& request);
  static APIResponse thumbnail(const APIRequest& request);

  // Stream handlers; whole error replies go out through `api`.
  static void download(LocalAPI& api, const APIRequest& request, std::shared_ptr<APIStream> stream);
  static void upload(LocalAPI& api, const APIRequest& request, std::shared_ptr<APIStream> stream);

  // The byte range a "range" header asks of a file of `size` bytes: 200 for the whole file, 206
  // for [first, last], 416 when it cannot be served.
  struct Range {
    int status = 200;
    uint64_t first = 0;
    uint64_t last = 0;
  };
  static Range byteRange(std::string_view header, uint64_t size);
};

}  // namespace tavlo
