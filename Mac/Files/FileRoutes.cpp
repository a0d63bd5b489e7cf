/*
 * Answers the file API's read-only requests, holds the path and name rules the changing routes use
 * too, and registers the routes. A handler first turns the request's text into an absolute path
 * with `path`, then has `files::secretStoreRefusal` turn away the secret store, and only then
 * touches the disk. Entries are described by `item`, so listings, single lookups, search results
 * and the replies to changes share one record format. The handlers keep no state between requests:
 * each answer is read afresh from the file system.
 */
#include "Mac/Files/FileRoutes.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <vector>

#include <dirent.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <QCollator>
#include <QList>
#include <QLocale>
#include <QString>
#include <nlohmann/json.hpp>

#include "Mac/Core/FileTools.h"
#include "Mac/Core/FinderOrder.h"
#include "Mac/Core/ProjectFolders.h"
#include "Mac/Core/Runtime.h"
#include "Mac/Files/FileRequests.h"
#include "Mac/Files/FileSystem.h"
#include "Mac/Files/FileTypes.h"
#include "Mac/Files/UploadTemporaries.h"
#include "common/clock.h"
#include "common/encoding.h"
#include "common/files.h"
#include "platform/sysinfo/figures.h"

namespace tavlo {
namespace {

using files::errorReply;
using nlohmann::ordered_json;

// Sent for both EACCES and EPERM, so a folder closed by ordinary permissions gets this text too.
constexpr std::string_view kListForbidden =
    "macOS didn't allow Tavlo to read this folder. Give Tavlo Full Disk Access in System Settings "
    "\u203a Privacy & Security.";
constexpr std::string_view kNotAFolder = "That isn't a folder.";
constexpr std::string_view kPathTooLong = "That path is too long.";
// Only an app with Full Disk Access may read the privacy database.
constexpr const char* kPrivacyDatabase = "/Library/Application Support/com.apple.TCC/TCC.db";

// Search: at most this many results, and a folder walk of at most this long.
constexpr std::size_t kSearchLimit = 200;
// The clock is read after each entry that is not skipped, so the walk can run slightly over.
constexpr auto kWalkLimit = std::chrono::seconds(2);
// Build output and dependency folders: the walk neither reports them nor looks inside.
constexpr std::string_view kWalkSkipped[] = {"node_modules", ".git",   "build",
                                             "DerivedData",  "vendor", ".build",
                                             "target",       "Pods",   "Library"};

// Takes off spaces and tabs only; a line break stays. The result is a view into the caller's text,
// which has to outlive it.
std::string_view trimBlanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// A link whose target is gone counts as missing.
bool existsFollowingLinks(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

// ---- Volumes ---------------------------------------------------------------------------------

// udev's label links escape unsafe bytes as "\x" and two hex digits.
std::string unescapeLabel(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // The bound asks for all four characters of an escape, so one cut off at the end stays as it
    // is written, as do two characters that are not hex digits. "My\x20Disk" becomes "My Disk".
    if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] == 'x') {
      if (auto byte = hex_decode(text.substr(i + 2, 2))) {
        out += *byte;
        // With the loop's own step this moves on four characters, past the whole escape.
        i += 3;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

// The links lead to device nodes, so each is resolved and compared with `source`, which has to be
// the device's real path to match. Without that folder the loop has no entries, and the empty
// result makes `drives` use the mount folder's name.
std::string volumeLabel(const std::string& source) {
  std::error_code ec;
  for (const auto& link : std::filesystem::directory_iterator("/dev/disk/by-label", ec)) {
    auto target = std::filesystem::canonical(link.path(), ec);
    if (!ec && target == std::filesystem::path(source)) {
      return unescapeLabel(link.path().filename().string());
    }
  }
  return "";
}

ordered_json drives() {
  ordered_json out = ordered_json::array();
  std::vector<std::string> seen;
  for (const auto& volume : platform::sysinfo::user_volumes()) {
    // A path can be reported more than once; the first report wins.
    if (std::find(seen.begin(), seen.end(), volume.path) != seen.end()) continue;
    seen.push_back(volume.path);
    struct statvfs capacity {};
    // A volume that cannot be measured is left out instead of being shown with made-up sizes.
    if (::statvfs(volume.path.c_str(), &capacity) != 0) continue;
    std::string name = volumeLabel(volume.device);
    if (name.empty()) name = files::lastComponent(volume.path);
    std::string icon = volume.path == "/" ? "internaldrive"
                       : platform::sysinfo::is_removable(volume)
                           ? "externaldrive"
                           : "externaldrive.connected.to.line.below";
    // Both figures count blocks of `f_frsize` bytes, widened before multiplying: 2,000,000 blocks
    // of 4096 bytes are 8,192,000,000, too many for 32 bits. `f_bavail` leaves out the blocks
    // reserved for the superuser, so "free" is what an ordinary user can still fill.
    out.push_back({{"name", name},
                   {"path", volume.path},
                   {"icon", icon},
                   {"total", uint64_t(capacity.f_blocks) * capacity.f_frsize},
                   {"free", uint64_t(capacity.f_bavail) * capacity.f_frsize}});
  }
  return out;
}

// ---- Search ----------------------------------------------------------------------------------

// The fallback search: names under `root` that contain `query`, case ignored, in the order the
// tree is walked; hidden entries, the insides of packages and the skipped folders left out.
std::vector<std::string> walk(const std::string& root, const std::string& query) {
  namespace fs = std::filesystem;
  std::vector<std::string> results;
  std::error_code ec;
  // Folders that may not be read are passed over. A root that is missing or is no folder sets
  // `ec`, and the search then finds nothing.
  fs::recursive_directory_iterator entries(root, fs::directory_options::skip_permission_denied, ec);
  if (ec) return results;
  const QString needle = QString::fromStdString(query);
  const auto stopAt = Clock::get().monotonic_now() + kWalkLimit;
  for (; entries != fs::recursive_directory_iterator(); entries.increment(ec)) {
    // An error on the way ends the walk, and what was found so far is still returned.
    if (ec) break;
    std::string name = entries->path().filename().string();
    bool skipped =
        name.front() == '.' ||
        std::find(std::begin(kWalkSkipped), std::end(kWalkSkipped), name) != std::end(kWalkSkipped);
    if (skipped) {
      // Without this the iterator would go down into the folder next, even though the folder
      // itself is not reported.
      entries.disable_recursion_pending();
      continue;
    }
    std::error_code typeError;
    // Uses the entry's own type, not its target's. A package is closed to the walk, but its own
    // name is still compared below, so an application can be found.
    if (entries->symlink_status(typeError).type() == fs::file_type::directory &&
        files::isPackageName(name)) {
      entries.disable_recursion_pending();
    }
    if (QString::fromStdString(name).contains(needle, Qt::CaseInsensitive)) {
      results.push_back(entries->path().string());
    }
    // Reaching either limit is no error: the caller gets the partial list and is not told that it
    // was cut short.
    if (results.size() >= kSearchLimit || Clock::get().monotonic_now() >= stopAt) break;
  }
  return results;
}

}  // namespace

// ---- Shared rules ----------------------------------------------------------------------------

std::optional<std::string> FileRoutes::path(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string_view trimmed = trimBlanks(*text);
  // System calls end a path at its first NUL, so a text holding one would be checked as one path
  // and opened as another.
  if (trimmed.empty() || trimmed.find('\0') != std::string_view::npos) return std::nullopt;
  std::string expanded(trimmed);
  // "~/Documents" becomes the home folder followed by "/Documents", and "~" alone the home folder.
  if (expanded.front() == '~') expanded = home_dir() + expanded.substr(1);
  // Tested after the expansion, so an empty home folder is caught as well. Relative paths are
  // refused because the phone has no current folder they could start from.
  if (expanded.empty() || expanded.front() != '/') return std::nullopt;
  // Later comparisons, such as those with "/" and the home folder, work on this standardised text
  // and not on what was sent.
  return standardise_path(expanded);
}

// Surrounding whitespace is removed, line breaks included, but a name with a "/" or NUL is refused
// and not repaired: it would otherwise lead out of the chosen folder or be cut short.
std::optional<std::string> FileRoutes::validName(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string name = QString::fromStdString(*text).trimmed().toStdString();
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  if (name.find('/') != std::string::npos || name.find('\0') != std::string::npos) {
    return std::nullopt;
  }
  return name;
}

// Gives the reason in words where `validName` gives only a refusal. The two differ for an empty
// name, which passes here, and for one that is too long, which `validName` accepts.
std::optional<std::string> FileRoutes::nameProblem(const std::string& text) {
  // The longest name of one entry the file systems here take, in bytes.
  constexpr std::size_t kNameLimit = NAME_MAX;
  std::string name = QString::fromStdString(text).trimmed().toStdString();
  if (name == "." || name == "..") return "\".\" and \"..\" can't be file names.";
  if (name.find('/') != std::string::npos) return "A file name can't contain \"/\".";
  if (name.find('\0') != std::string::npos) return "A file name can't contain a NUL byte.";
  // Counted in UTF-8 bytes, not letters: where the limit is 255, 128 times "é" is 256 bytes and
  // too long.
  if (name.size() > kNameLimit)
    return "That name is too long: at most " + std::to_string(kNameLimit) + " bytes.";
  return std::nullopt;
}

std::optional<ordered_json> FileRoutes::item(const std::string& path) {
  struct stat own {};
  // Examines the entry itself, so a link whose target is gone still gets a record.
  if (::lstat(path.c_str(), &own) != 0) return std::nullopt;
  bool link = S_ISLNK(own.st_mode);
  struct stat info = own;
  // A link is described by its target, whose name gives the content type.
  std::string typeName = files::lastComponent(path);
  if (link) {
    struct stat target {};
    std::unique_ptr<char, void (*)(void*)> real(::realpath(path.c_str(), nullptr), std::free);
    // Both lookups must succeed. Otherwise the link keeps its own size and date, and its own name
    // decides the type.
    if (::stat(path.c_str(), &target) == 0 && real) {
      info = target;
      typeName = files::lastComponent(real.get());
    }
  }
  bool folder = S_ISDIR(info.st_mode);
  // A package is a folder shown as a single file: "dir" is false, the size is 0 and there is no
  // "mime".
  bool package = folder && files::isPackageName(typeName);
  bool applicationBundle = package && files::isApplicationBundleName(typeName);
  bool dir = folder && !package;
  std::optional<std::string> mime;
  if (!folder) mime = files::mimeTypeForName(typeName);

  std::string name = files::lastComponent(path);
  ordered_json record;
  record["name"] = name;
  record["path"] = path;
  record["dir"] = dir;
  record["size"] = folder ? uint64_t(0) : uint64_t(info.st_size);
  // Seconds since 1970 with the fraction kept: 1700000000 s and 500000000 ns give 1700000000.5.
  record["modified"] = double(info.st_mtim.tv_sec) + double(info.st_mtim.tv_nsec) / 1e9;
  record["hidden"] = name.front() == '.';
  record["link"] = link;
  record["kind"] = files::kindOf(mime.value_or(""), dir, package, applicationBundle);
  // The key is absent, not null, when no type is known.
  if (mime) record["mime"] = *mime;
  return record;
}

// ---- Read-only routes ------------------------------------------------------------------------

ordered_json FileRoutes::rootsInfo() {
  std::string home = home_dir();
  ordered_json places = ordered_json::array();
  auto place = [&](const std::string& name, const std::string& path, const char* icon) {
    // Places that do not exist are left out, so the phone offers only folders it can ask for.
    if (existsFollowingLinks(path))
      places.push_back({{"name", name}, {"path", path}, {"icon", icon}});
  };
  place("Home", home, "house");
  place("Desktop", home + "/Desktop", "menubar.dock.rectangle");
  place("Documents", home + "/Documents", "doc");
  place("Downloads", home + "/Downloads", "arrow.down.circle");
  place("iCloud Drive", home + "/Library/Mobile Documents/com~apple~CloudDocs", "icloud");
  for (const auto& folder : projectFolders()) {
    place(files::lastComponent(folder), folder, "chevron.left.forwardslash.chevron.right");
  }
  place("Applications", "/Applications", "square.grid.2x2");

  ordered_json roots;
  roots["places"] = std::move(places);
  roots["drives"] = drives();
  // A practical test: the file is either readable or not. Where it does not exist the answer is
  // false as well.
  roots["fullDiskAccess"] = ::access(kPrivacyDatabase, R_OK) == 0;
  roots["home"] = home;
  return roots;
}

APIResponse FileRoutes::list(const APIRequest& request) {
  auto folder = path(files::queryValue(request, "path"));
  if (!folder) return errorReply("path required", 400);
  if (auto refused = files::secretStoreRefusal(*folder)) return *refused;
  std::unique_ptr<DIR, int (*)(DIR*)> entries(::opendir(folder->c_str()), ::closedir);
  if (!entries) {
    // Saved at once, because later calls may overwrite `errno`.
    int err = errno;
    if (err == EACCES || err == EPERM) return errorReply(kListForbidden, 403);
    // The phone named something that cannot be a folder: its mistake, not the Mac's failure.
    if (err == ENOTDIR) return errorReply(kNotAFolder, 400);
    if (err == ENAMETOOLONG) return errorReply(kPathTooLong, 400);
    return errorReply(files::describe(err), err == ENOENT ? 404 : 500);
  }
  // Only the exact value "1" shows hidden entries; any other value counts as no.
  bool showHidden = files::queryValue(request, "hidden") == "1";

  // Keeps the converted name and the folder flag beside the record, so that sorting need not
  // convert text or search the JSON for each comparison.
  struct Listed {
    ordered_json record;
    QString name;
    bool dir;
  };
  std::vector<Listed> listed;
  while (dirent* entry = ::readdir(entries.get())) {
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (!showHidden && name.front() == '.') continue;
    // An entry that vanishes or cannot be read meanwhile is left out.
    auto record = item(files::childOf(*folder, name));
    if (!record) continue;
    // Read before the record is moved away in the next statement.
    bool dir = (*record)["dir"].get<bool>();
    listed.push_back({std::move(*record), QString::fromStdString(std::string(name)), dir});
  }
  QCollator collator = finderCollator();
  // Folders come first, then names in Finder's order. Packages have "dir" false and so sort among
  // the files. Names the collator finds equal keep the order in which they were read.
  std::stable_sort(listed.begin(), listed.end(), [&](const Listed& a, const Listed& b) {
    if (a.dir != b.dir) return a.dir;
    return collator.compare(a.name, b.name) < 0;
  });

  ordered_json document;
  document["path"] = *folder;
  document["name"] = files::lastComponent(*folder);
  // Set up front so that an empty folder gives an empty array and not null.
  document["items"] = ordered_json::array();
  for (auto& entry : listed) document["items"].push_back(std::move(entry.record));
  // The missing key tells the phone that there is nothing above this folder.
  if (*folder != "/") document["parent"] = files::parentOf(*folder);
  return APIResponse::json(document);
}

APIResponse FileRoutes::stat(const APIRequest& request) {
  auto target = path(files::queryValue(request, "path"));
  if (!target) return errorReply("path required", 400);
  if (auto refused = files::secretStoreRefusal(*target)) return *refused;
  auto record = item(*target);
  if (!record) return errorReply("not found", 404);
  return APIResponse::json(*record);
}

APIResponse FileRoutes::search(const APIRequest& request) {
  std::string query(trimBlanks(files::queryValue(request, "q").value_or("")));
  // Counted in code points: an emoji may take two UTF-16 units but is still one character, too
  // short to search for.
  if (QString::fromStdString(query).toUcs4().size() < 2) return errorReply("q required", 400);
  // A missing or unusable path is no error here; the search then covers the home folder.
  std::string root = path(files::queryValue(request, "path")).value_or(home_dir());
  if (auto refused = files::secretStoreRefusal(root)) return *refused;

  auto answer = searchIndex(root, query, kSearchLimit);
  if (answer.status == IndexerAnswer::Status::kFailed) {
    return errorReply("search failed", 500);
  }
  std::vector<std::string> found = std::move(answer.paths);
  // Runs whenever the index names nothing, whether it is unavailable or simply has no match, so a
  // search without results can take as long as the walk's limit.
  if (found.empty()) found = walk(root, query);

  ordered_json items = ordered_json::array();
  for (const auto& each : found) {
    // The check above covers only the root. A search of a folder that holds the store can still
    // come upon its entries, which are dropped here without a word.
    if (platform::keychain::is_inside_store(each)) continue;
    // An index can name files that are already gone; those have no record and are left out.
    if (auto record = item(each)) items.push_back(std::move(*record));
  }
  return APIResponse::json({{"items", std::move(items)}});
}

// ---- Registration ----------------------------------------------------------------------------

void FileRoutes::registerRoutes(LocalAPI& api) {
  // What uploads cut off by the end of an earlier run left in their folders goes.
  Runtime::detached(files::sweepRecordedUploadFolders);
  api.route("GET", "/api/fs/roots",
            [](const APIRequest&) { return APIResponse::json(rootsInfo()); });
  api.route("GET", "/api/fs/list", list);
  api.route("GET", "/api/fs/stat", stat);
  api.route("POST", "/api/fs/mkdir", mkdir);
  api.route("POST", "/api/fs/rename", rename);
  // Move and copy share one handler and differ only in the flag, so a change to `transfer` affects
  // both.
  api.route("POST", "/api/fs/move",
            [](const APIRequest& request) { return transfer(request, false); });
  api.route("POST", "/api/fs/copy",
            [](const APIRequest& request) { return transfer(request, true); });
  api.route("POST", "/api/fs/trash", trash);
  api.route("GET", "/api/fs/thumb", thumbnail);
  api.route("GET", "/api/fs/search", search);
  api.route("POST", "/api/fs/reveal", reveal);
  api.route("POST", "/api/fs/open", open);
  // The handler keeps a reference to `api`, which therefore has to outlive its use. Streamed
  // routes hand the stream over to the transfer instead of returning a reply.
  api.streamRoute("GET", "/api/fs/get",
                  [&api](const APIRequest& request, std::shared_ptr<APIStream> stream) {
                    download(api, request, std::move(stream));
                  });
  api.streamRoute("PUT", "/api/fs/put",
                  [&api](const APIRequest& request, std::shared_ptr<APIStream> stream) {
                    upload(api, request, std::move(stream));
                  });
}

}  // namespace tavlo
