/*
 * Serves the Mac's clipboard to the phone and puts text, files or images on it. Reading goes
 * through snapshot, which reports the first kind of content it finds; the route runs it on the GUI
 * thread. The writing handlers choose what to copy first and then go through writeOnMain, which
 * enters the GUI thread for the write and records the resulting change count as the app's own. The
 * newest screenshot or download is found by arrival time and copied like a picked file.
 */
#include "Mac/Clipboard/ClipboardRoutes.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <optional>
#include <vector>

#include <QImage>
#include <QString>
#include <QTextBoundaryFinder>
#include <nlohmann/json.hpp>

#include "Mac/Clipboard/ClipboardWatch.h"
#include "Mac/Core/AppLog.h"
#include "Mac/Core/FileTools.h"
#include "Mac/Core/ImageEncoding.h"
#include "Mac/Core/Runtime.h"
#include "common/encoding.h"
#include "common/files.h"
#include "common/json.h"
#include "common/link_text.h"
#include "platform/keychain/keychain.h"
#include "platform/pasteboard/pasteboard.h"

namespace tavlo {
namespace {

namespace fs = std::filesystem;
using platform::pasteboard::Pasteboard;

// A reply small enough for frequent polling, and the larger one a phone asks for with `full`.
struct Limits {
  // Longest side of the picture sent, in pixels; smaller pictures are not enlarged.
  int imageSide;
  double jpegQuality;
  std::size_t characters;
};
constexpr Limits kDefaultLimits{900, 0.8, 20'000};
constexpr Limits kFullLimits{4096, 0.92, 1'000'000};
constexpr std::size_t kMaxFiles = 20;

// Either of these types on the clipboard is enough for snapshot to answer "hidden".
constexpr std::array kConcealedTypes = {platform::pasteboard::kConcealed,
                                        "com.agilebits.onepassword"};
constexpr std::array kImageTypes = {platform::pasteboard::kPNG, platform::pasteboard::kTIFF,
                                    platform::pasteboard::kJPEG, platform::pasteboard::kHEIC};
// Compared with the end of the name, case and all: "film.mp4.part" is left out, "film.part.mp4" is
// not.
constexpr std::array kPartialSuffixes = {".crdownload", ".download", ".part", ".partial"};
// How far back the newest screenshot may lie.
constexpr auto kScreenshotAge = std::chrono::hours(24 * 30);
constexpr std::size_t kScreenshotSearchLimit = 10'000;

constexpr const char* kNoFile = "That file isn't on the Mac any more.";
constexpr const char* kCouldNotCopy = "Couldn't put it on the Mac's clipboard.";

APIResponse error(int status, const std::string& message) {
  return APIResponse::json({{"error", message}}, status);
}

bool offers(const std::vector<std::string>& types, const auto& wanted) {
  return std::any_of(types.begin(), types.end(), [&](const std::string& type) {
    return std::find(wanted.begin(), wanted.end(), type) != wanted.end();
  });
}

std::string lastComponent(const std::string& path) {
  return fs::path(path).filename().string();
}

bool isDirectory(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool exists(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

// A path that cannot be read still gets a record, with "dir" false and size 0, so a vanished file
// does not spoil the list. Folders report size 0 too.
nlohmann::ordered_json fileRecord(const std::string& path) {
  struct stat info {};
  bool found = ::stat(path.c_str(), &info) == 0;
  bool dir = found && S_ISDIR(info.st_mode);
  return {{"path", path},
          {"name", lastComponent(path)},
          {"dir", dir},
          {"size", found && !dir ? int64_t(info.st_size) : int64_t(0)}};
}

std::optional<nlohmann::ordered_json> imageSnapshot(const Limits& limits, int64_t count) {
  auto bitmap = Pasteboard::image();
  if (!bitmap || bitmap->width <= 0 || bitmap->height <= 0) return std::nullopt;
  // This QImage only wraps the bitmap's buffer, four bytes to a pixel, so the bitmap has to stay
  // alive while it is used.
  QImage image(bitmap->rgba.data(), bitmap->width, bitmap->height, bitmap->width * 4,
               QImage::Format_RGBA8888);
  // Capped at 1. With the default limit, 3600 x 1800 gives 900 / 3600 = 0.25 and is sent as 900 x
  // 450.
  double scale = std::min(1.0, double(limits.imageSide) / std::max(bitmap->width, bitmap->height));
  // Drawn without alpha, as the JPEG holds none.
  QImage opaque = image.convertToFormat(QImage::Format_RGB32);
  if (scale < 1) {
    // A very thin picture would round down to nothing: 9000 x 5 at scale 0.1 has a height of 0.5,
    // which is raised to 1.
    int width = std::max(1, int(bitmap->width * scale));
    int height = std::max(1, int(bitmap->height * scale));
    opaque = opaque.scaled(width, height, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
  }
  auto jpeg = jpegData(opaque, limits.jpegQuality);
  if (!jpeg) return std::nullopt;
  // The width and height are those of the picture on the clipboard, not of the reduced JPEG.
  return nlohmann::ordered_json{{"kind", "image"},
                                {"image", "data:image/jpeg;base64," + base64_encode(*jpeg)},
                                {"width", bitmap->width},
                                {"height", bitmap->height},
                                {"changeCount", count}};
}

// Clears the clipboard and writes to it on the GUI thread; the change count after it becomes the
// app's own, whether the write worked or not.
bool writeOnMain(const std::function<Result<int64_t>()>& write) {
  bool written = false;
  Runtime::onMainAndWait([&] {
    written = write().ok();
    // Read in the same GUI-thread block as the write, so no other work on that thread comes
    // between the two.
    ClipboardWatch::setOwn(Pasteboard::changeCount());
  });
  return written;
}

// The time a candidate arrived: the later of its modification and its status change (a move
// into the folder changes the latter, as the Mac's added-to-folder date would).
std::optional<fs::file_time_type::duration> arrivalTime(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  auto seconds = [](const timespec& t) {
    return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
  };
  // Only the duration type comes from the file clock. The value counts from the Unix epoch, as
  // stat gives it, which is why screenshots compares it with system_clock.
  return std::chrono::duration_cast<fs::file_time_type::duration>(
      std::max(seconds(info.st_mtim), seconds(info.st_ctim)));
}

// Screenshots of the last 30 days under the home folder's Pictures: the file index's answer
// where there is an indexer, else a walk of the folder.
std::vector<std::string> screenshots(const std::string& home) {
  std::string pictures = join_path(home, "Pictures");
  std::vector<std::string> found;
  auto answer = searchIndex(pictures, "Screenshot", kScreenshotSearchLimit);
  // An answer with no paths is still an answer: the walk is for when the index gave none.
  if (answer.status == IndexerAnswer::Status::kAnswered) {
    found = answer.paths;
  } else {
    // With an error code nothing throws. A missing folder gives an empty list, and an error while
    // moving on ends the walk with what was found so far.
    std::error_code ec;
    for (fs::recursive_directory_iterator it(pictures, ec), end; !ec && it != end;
         it.increment(ec)) {
      std::string name = it->path().filename().string();
      // Case folding lets "Screenshot 1.png" and "SCREENSHOT.png" match alike.
      QString folded = QString::fromStdString(name).toCaseFolded();
      if (it->is_regular_file(ec) && folded.startsWith("screenshot")) found.push_back(it->path());
    }
  }
  auto now = std::chrono::system_clock::now().time_since_epoch();
  std::string library = home + "/Library/";
  // Applied to both the index's paths and the walk's. A file that has gone since it was listed has
  // no arrival time and is dropped here.
  std::erase_if(found, [&](const std::string& path) {
    auto time = arrivalTime(path);
    return path.starts_with(library) || !time || *time < now - kScreenshotAge;
  });
  return found;
}

// The home folder's Downloads, hidden entries and partial downloads left out.
std::vector<std::string> downloads(const std::string& home) {
  std::vector<std::string> found;
  std::error_code ec;
  // Looks at the top level only. Folders count as downloads as well, which is why the peek reply
  // says whether the newest entry is one.
  for (fs::directory_iterator it(join_path(home, "Downloads"), ec), end; !ec && it != end;
       it.increment(ec)) {
    std::string name = it->path().filename().string();
    bool partial = std::any_of(kPartialSuffixes.begin(), kPartialSuffixes.end(),
                               [&](const char* suffix) { return name.ends_with(suffix); });
    if (!name.starts_with(".") && !partial) found.push_back(it->path());
  }
  return found;
}

APIResponse copyFile(const std::string& path, const std::string& logLine) {
  // A file on the clipboard is one paste away from a copy: what the file routes keep out of the
  // phone's reach (the secret store, a folder holding it) is refused before anything tells
  // whether the path exists.
  if (path.starts_with("/") && platform::keychain::touches_store(path)) {
    return error(403, std::string(platform::keychain::kOutOfReach));
  }
  // Relative paths get the same answer as missing files.
  if (!path.starts_with("/") || !exists(path)) return error(404, kNoFile);
  if (!writeOnMain([&] { return Pasteboard::writeFile(path); })) return error(400, kCouldNotCopy);
  log(logLine);
  return APIResponse::json({{"ok", true}, {"name", lastComponent(path)}});
}

// Any value other than "screenshot" means the Downloads folder. With peek the newest entry is only
// described and the clipboard stays as it is.
APIResponse copyLatest(const std::string& latest, bool peek) {
  bool screenshot = latest == "screenshot";
  std::string home = home_dir();
  auto candidates = screenshot ? screenshots(home) : downloads(home);
  // Among equal times the earliest in the list wins.
  std::optional<std::string> newest;
  fs::file_time_type::duration newestTime = fs::file_time_type::duration::min();
  for (const auto& candidate : candidates) {
    // An entry whose time cannot be read gets the lowest value, so it loses to every dated one but
    // is still chosen when there is nothing else.
    auto time = arrivalTime(candidate).value_or(fs::file_time_type::duration::min());
    if (!newest || time > newestTime) {
      newest = candidate;
      newestTime = time;
    }
  }
  if (!newest) {
    return error(404, screenshot ? "No screenshots from the last 30 days."
                                 : "The Downloads folder is empty.");
  }
  if (peek) {
    return APIResponse::json(
        {{"name", lastComponent(*newest)}, {"path", *newest}, {"dir", isDirectory(*newest)}});
  }
  return copyFile(*newest, "clipboard \u2190 latest " + latest);
}

}  // namespace

// Tries files, then an image, then text, and stops at the first that is there: a clipboard holding
// both file paths and text is reported as files. Each reply carries the change count, the hidden
// and empty ones included.
nlohmann::ordered_json ClipboardRoutes::snapshot(bool full) {
  const Limits& limits = full ? kFullLimits : kDefaultLimits;
  // Taken before the content is read, so content that arrives in between is never reported under a
  // count newer than itself.
  int64_t count = Pasteboard::changeCount();
  auto types = Pasteboard::types();
  // Content marked as secret never leaves the Mac: nothing else is read.
  if (offers(types, kConcealedTypes)) return {{"kind", "hidden"}, {"changeCount", count}};

  auto paths = Pasteboard::filePaths();
  if (!paths.empty()) {
    auto files = nlohmann::ordered_json::array();
    for (std::size_t i = 0; i < std::min(paths.size(), kMaxFiles); ++i)
      files.push_back(fileRecord(paths[i]));
    return {{"kind", "files"}, {"files", files}, {"changeCount", count}};
  }

  if (offers(types, kImageTypes)) {
    // A picture that cannot be read or encoded does not end the search; any text beside it is
    // reported instead.
    if (auto image = imageSnapshot(limits, count)) return *image;
  }

  auto text = Pasteboard::text();
  if (text && !text->empty()) {
    // The length is checked first, so long text is not examined as a link. The whole text is
    // judged, before it is cut to the limit.
    bool link = text->size() <= kLinkTextLimit && is_single_link(*text);
    auto [shown, cut] = truncated(*text, limits.characters);
    return {{"kind", link ? "url" : "text"},
            {"text", shown},
            {"truncated", cut},
            {"changeCount", count}};
  }
  return {{"kind", "empty"}, {"changeCount", count}};
}

// The first member present decides, in the order "latest", "path", "text"; the ones after it are
// ignored. The search for the newest file happens before writeOnMain, so it is not part of the
// work done in the GUI-thread block.
APIResponse ClipboardRoutes::setClipboard(const APIRequest& request) {
  auto body = request.bodyObject();
  if (auto latest = json_string(body, "latest"))
    return copyLatest(*latest, json_bool(body, "peek") == true);
  if (auto path = json_string(body, "path")) return copyFile(*path, "clipboard \u2190 picked file");
  auto text = json_string(body, "text");
  if (!text) return error(400, "text required");
  writeOnMain([&] { return Pasteboard::writeText(*text); });
  QString characters = QString::fromStdString(*text);
  std::size_t length = 0;
  // Counts characters as a reader sees them: an "e" followed by a combining accent is one. Only
  // this length goes to the log, not the text.
  QTextBoundaryFinder graphemes(QTextBoundaryFinder::Grapheme, characters);
  while (graphemes.toNextBoundary() != -1) ++length;
  log("clipboard \u2190 text (" + std::to_string(length) + " chars)");
  return APIResponse::json({{"ok", true}});
}

APIResponse ClipboardRoutes::clipboardFile(const APIRequest& request) {
  auto body = request.bodyObject();
  auto path = json_string(body, "path");
  if (!path || !exists(*path)) return error(404, "no file");
  // A missing "image" reads as false, which puts the file itself on the clipboard rather than its
  // picture.
  bool image = json_bool(body, "image") == true;
  bool written = writeOnMain(
      [&] { return image ? Pasteboard::writeImageFile(*path) : Pasteboard::writeFile(*path); });
  if (!written) return error(400, "not an image");
  log("clipboard \u2190 " + *path);
  return APIResponse::json({{"ok", true}});
}

void ClipboardRoutes::registerRoutes(LocalAPI& api) {
  api.route("GET", "/api/clipboard", [](const APIRequest& request) {
    auto full = request.query.find("full");
    // Only the exact value "1" asks for the larger limits; "full=true" gets the default ones.
    bool wantsFull = full != request.query.end() && full->second == "1";
    APIResponse response;
    Runtime::onMainAndWait([&] { response = APIResponse::json(snapshot(wantsFull)); });
    return response;
  });
  api.route("POST", "/api/clipboard", setClipboard);
  api.route("POST", "/internal/clipboard-file", clipboardFile);
}

}  // namespace tavlo
