// The file API's changes: make a folder, rename, move, copy, move to the Trash, reveal and open.

#include <cerrno>
#include <cstdlib>

#include <sys/stat.h>

#include <QFile>
#include <QString>
#include <nlohmann/json.hpp>

#include "Mac/Core/AppLog.h"
#include "Mac/Core/FileTools.h"
#include "Mac/Files/FileRequests.h"
#include "Mac/Files/FileRoutes.h"
#include "Mac/Files/FileSystem.h"
#include "common/files.h"
#include "platform/workspace/workspace.h"

namespace tavlo {
namespace {

using files::errorReply;
using nlohmann::ordered_json;

// How often a step picks the next free name when another program takes the chosen one first.
constexpr int kNameRetries = 100;

// "<name of the entry>: <the system's description>", the error of a multi-entry operation.
APIResponse namedError(const std::string& path, const std::string& description) {
  return errorReply(files::lastComponent(path) + ": " + description, 500);
}

// The folder under which the freedesktop Trash lives. Qt does not make it, and without it Qt puts
// the trashed entry in a "files" folder of the current directory instead.
std::string dataHome() {
  const char* configured = std::getenv("XDG_DATA_HOME");
  // A relative or empty value is ignored, as the XDG rules ask, and the default under the home
  // folder is used.
  if (configured && configured[0] == '/') return configured;
  return home_dir() + "/.local/share";
}

// `lstat` looks at the entry itself, so a link to a folder gives false, as does an entry that
// cannot be examined.
bool isDirectoryWithoutLinks(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace

// Finding a free name and using it are two separate moments, so `step` must fail with EEXIST when
// the name is taken and must not overwrite. That failure is what makes the loop look for a new
// name.
Result<void> files::withFreeName(const std::string& folder, const std::string& name,
                                 std::string& destination,
                                 const std::function<Result<void>(const std::string&)>& step) {
  Result<void> result = Error{describe(EEXIST), EEXIST};
  for (int attempt = 0; attempt < kNameRetries; ++attempt) {
    destination = FileRoutes::unique(folder, name);
    result = step(destination);
    // Any other error, such as a missing permission, would strike the next name too and is
    // returned at once. After the last try the EEXIST itself is returned.
    if (result || result.error().code != EEXIST) break;
  }
  return result;
}

// Only looks and reserves nothing, so the answer can be out of date when it is used; callers that
// create something go through `files::withFreeName`. With "notes.txt" and "notes 2.txt" present it
// gives "notes 3.txt".
std::string FileRoutes::unique(const std::string& folder, const std::string& name) {
  std::string candidate = files::childOf(folder, name);
  if (!files::exists(candidate)) return candidate;
  // The extension is what follows the last "." unless that dot starts or ends the name:
  // "archive.tar.gz" gives "archive.tar 2.gz", ".profile" gives ".profile 2".
  auto dot = name.rfind('.');
  // For "report." the dot is at 6 and the size is 7, so 7 < 7 fails and the whole name is the
  // base: "report. 2".
  bool hasExtension = dot != std::string::npos && dot != 0 && dot + 1 < name.size();
  std::string base = hasExtension ? name.substr(0, dot) : name;
  std::string extension = hasExtension ? name.substr(dot) : "";
  for (uint64_t counter = 2;; ++counter) {
    candidate = files::childOf(folder, base + " " + std::to_string(counter) + extension);
    if (!files::exists(candidate)) return candidate;
  }
}

APIResponse FileRoutes::mkdir(const APIRequest& request) {
  auto body = request.bodyObject();
  auto folder = path(json_string(body, "dir"));
  auto name = validName(json_string(body, "name"));
  if (!folder || !name) return errorReply("dir and name required", 400);
  if (auto refused = files::secretStoreRefusal(files::childOf(*folder, *name))) return *refused;
  std::string target;
  auto made =
      files::withFreeName(*folder, *name, target, [](const std::string& candidate) -> Result<void> {
        // The mode is narrowed by the process's umask. `mkdir` fails with EEXIST for an existing
        // entry of any type, which is what the retry relies on.
        if (::mkdir(candidate.c_str(), 0777) != 0) return Error{files::describe(errno), errno};
        return {};
      });
  if (!made) return errorReply(made.error().message, 500);
  log("files: new folder " + target);
  // The reply carries the name really used, which may have a number added. If the folder has
  // already gone again, the reply is an empty object and still a success.
  return APIResponse::json(item(target).value_or(ordered_json::object()));
}

// Unlike the other changes this one does not pick a free name: the user typed this one, so a taken
// name is a conflict (409) and nothing is changed.
APIResponse FileRoutes::rename(const APIRequest& request) {
  auto body = request.bodyObject();
  auto source = path(json_string(body, "path"));
  auto name = validName(json_string(body, "name"));
  if (!source || !name) return errorReply("path and name required", 400);
  std::string destination = files::childOf(files::parentOf(*source), *name);
  // The source is also refused when it merely holds the store, since renaming such a folder would
  // move the store with it. For the destination only a place inside the store matters.
  for (auto refused : {files::secretStoreRefusal(*source, /*orHolding=*/true),
                       files::secretStoreRefusal(destination)}) {
    if (refused) return *refused;
  }
  constexpr std::string_view kTaken = "Something with that name is already there.";
  // Gives the usual conflict its plain message before anything is tried. Giving an existing entry
  // its present name ends here too.
  if (files::exists(destination)) return errorReply(kTaken, 409);
  auto moved = files::moveNoReplace(*source, destination);
  if (!moved) {
    // Another program can take the name after the check above; the move then fails without
    // replacing anything and is answered in the same way.
    if (moved.error().code == EEXIST) return errorReply(kTaken, 409);
    return errorReply(moved.error().message, 500);
  }
  log("files: renamed " + *source + " \u2192 " + *name);
  return APIResponse::json(item(destination).value_or(ordered_json::object()));
}

// Works through the paths in order and stops at the first refusal or failure. Entries handled
// before that stay moved or copied, so an error reply does not mean that nothing has changed.
APIResponse FileRoutes::transfer(const APIRequest& request, bool copy) {
  auto body = request.bodyObject();
  auto to = path(json_string(body, "to"));
  auto paths = files::stringsField(body, "paths");
  if (!to || !paths || paths->empty()) return errorReply("paths and to required", 400);
  if (auto refused = files::secretStoreRefusal(*to)) return *refused;

  ordered_json items = ordered_json::array();
  for (const auto& each : *paths) {
    auto source = path(each);
    // Text that gives no usable path is passed over without an error, so the reply can hold fewer
    // items than were asked for.
    if (!source) continue;
    for (auto refused :
         {files::secretStoreRefusal(*source, /*orHolding=*/true),
          files::secretStoreRefusal(files::childOf(*to, files::lastComponent(*source)))}) {
      if (refused) return *refused;
    }
    // Copying "/a/b" to "/a/b/c" would keep finding its own output and is refused. Copying "/a/b"
    // to "/a" passes and arrives as "b 2", since "b" is taken there.
    if (copy && isDirectoryWithoutLinks(*source) && files::isSameOrInside(*to, *source)) {
      return errorReply(files::lastComponent(*source) + ": A folder can't be copied into itself.",
                        400);
    }
    std::string destination;
    auto done = files::withFreeName(*to, files::lastComponent(*source), destination,
                                    [&](const std::string& candidate) {
                                      return copy ? files::copyNoReplace(*source, candidate)
                                                  : files::moveNoReplace(*source, candidate);
                                    });
    if (!done) return namedError(*source, done.error().message);
    // An entry that has vanished since is left out, and the count logged below is of the entries
    // described here.
    if (auto record = item(destination)) items.push_back(std::move(*record));
  }
  log(std::string("files: ") + (copy ? "copied" : "moved") + " " + std::to_string(items.size()) +
      " item(s) to " + *to);
  return APIResponse::json({{"items", std::move(items)}});
}

APIResponse FileRoutes::trash(const APIRequest& request) {
  auto paths = files::stringsField(request.bodyObject(), "paths");
  if (!paths || paths->empty()) return errorReply("paths required", 400);
  // Done before the first entry is touched, so a failure here leaves all of them in place.
  if (auto made = make_dirs(dataHome(), 0700); !made) {
    return errorReply("The Trash isn't available: " + made.error().message, 500);
  }
  for (const auto& each : *paths) {
    auto target = path(each);
    // Here an unusable path fails the request, where `transfer` skips it. The root and the home
    // folder are refused by name.
    if (!target || *target == "/" || *target == home_dir()) {
      return errorReply("That can't go in the Trash.", 400);
    }
    if (auto refused = files::secretStoreRefusal(*target, /*orHolding=*/true)) return *refused;
    // Checked first so that a missing entry is reported in the system's words and not with
    // whatever reason Qt gives.
    if (!files::exists(*target)) return namedError(*target, files::describe(ENOENT));
    QFile file(QString::fromStdString(*target));
    if (!file.moveToTrash()) {
      std::string reason = file.errorString().toStdString();
      // Qt's default text when it has recorded no reason, which would tell the user nothing.
      if (reason.empty() || reason == "Unknown error")
        reason = "It couldn't be moved to the Trash.";
      return namedError(*target, reason);
    }
  }
  // Reached only when each path has gone to the Trash; a failure returns earlier, with the entries
  // before it already there.
  log("files: moved " + std::to_string(paths->size()) + " item(s) to the Trash");
  return APIResponse::json({{"ok", true}});
}

APIResponse FileRoutes::reveal(const APIRequest& request) {
  auto target = path(json_string(request.bodyObject(), "path"));
  if (!target) return errorReply("path required", 400);
  if (auto refused = files::secretStoreRefusal(*target)) return *refused;
  // The file manager shows the entry selected, or at least the folder that holds it.
  if (auto shown = platform::workspace::reveal(*target); !shown) {
    // The exact reason and the full path go to the log, while the phone gets a general message.
    log("files: couldn't show " + *target + ": " + shown.error().message);
    // Where nothing could ever show it, the phone is told so rather than that this time failed.
    if (shown.error().message == platform::workspace::kNoFileManager)
      return errorReply(platform::workspace::kNoFileManager, 500);
    return errorReply("couldn't show it", 500);
  }
  return APIResponse::json({{"ok", true}});
}

APIResponse FileRoutes::open(const APIRequest& request) {
  auto target = path(json_string(request.bodyObject(), "path"));
  if (!target) return errorReply("path required", 400);
  if (auto refused = files::secretStoreRefusal(*target)) return *refused;
  // Gives no reason for a failure, so the log and the reply share one fixed text.
  if (!openWithDesktop(*target)) {
    log("files: couldn't open " + *target + ": " + std::string(kNoOpener));
    return errorReply(kNoOpener, 500);
  }
  return APIResponse::json({{"ok", true}});
}

}  // namespace tavlo
