#include "daemon/src/files/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "common/crypto.h"
#include "common/encoding.h"
#include "common/files.h"
#include "common/siphash.h"
#include "platform/defaults/defaults.h"
#include "platform/keychain/keychain.h"
#include "platform/quicklook/quicklook.h"

namespace tavlod::files {

namespace {

constexpr std::size_t kMaxListed = 80;
constexpr std::size_t kMaxNameBytes = 255;
constexpr const char* kUnnamedUpload = "From iPhone";
constexpr const char* kUnnamedClipboard = "clipboard";
// The hidden name of an incoming file where the file system makes none without a name.
constexpr const char* kIncomingPrefix = ".tavlod-upload-";
constexpr int kThumbnailPixels = 360;

// The extension of the last path component, lower-cased; nothing for a name without ".", one
// whose only "." is its first character, and "..".
std::optional<std::string> extension(std::string_view name) {
  if (auto slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
  if (name == "..") return std::nullopt;
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  std::string ext(name.substr(dot + 1));
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) {
    return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : char(c);
  });
  return ext;
}

bool one_of(const std::string& value, std::initializer_list<std::string_view> choices) {
  return std::find(choices.begin(), choices.end(), value) != choices.end();
}

bool is_directory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The folder the system saves screenshots in: the screencapture preference "location" with a
// "~" for the home folder, when that is an existing folder.
std::optional<std::string> screenshot_location() {
  auto location = platform::Defaults("com.apple.screencapture").stringValue("location");
  if (!location) return std::nullopt;
  std::string text(tavlo::trim_white_space(tavlo::utf8_lossy(*location)));
  if (text.empty()) return std::nullopt;
  if (auto tilde = text.find('~'); tilde != std::string::npos) {
    text.replace(tilde, 1, tavlo::home_dir());
  }
  if (!is_directory(text)) return std::nullopt;
  return text;
}

// user-dirs.dirs holds a few lines; anything larger is not a file the desktop wrote.
constexpr off_t kUserDirsLimit = 64 * 1024;

// The user's pictures folder as the desktop names it: XDG_PICTURES_DIR from the environment, else
// from user-dirs.dirs in the configuration folder (a double-quoted "$HOME/..." or absolute
// path), else Pictures in the home folder.
std::string pictures_dir() {
  std::string home = tavlo::home_dir();
  if (const char* named = std::getenv("XDG_PICTURES_DIR"); named && *named == '/') return named;
  const char* config = std::getenv("XDG_CONFIG_HOME");
  std::string file = tavlo::join_path(
      config && *config == '/' ? std::string(config) : tavlo::join_path(home, ".config"),
      "user-dirs.dirs");
  struct stat st {};
  if (::stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= kUserDirsLimit) {
    auto read = tavlo::read_file(file);
    std::string_view rest;
    if (read.status == tavlo::ReadStatus::kOk) rest = read.bytes;
    while (!rest.empty()) {
      auto end = rest.find('\n');
      std::string_view line = tavlo::trim_white_space(rest.substr(0, end));
      rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
      constexpr std::string_view kKey = "XDG_PICTURES_DIR=";
      if (!line.starts_with(kKey)) continue;
      std::string_view value = line.substr(kKey.size());
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
        value = value.substr(1, value.size() - 2);
      if (value == "$HOME" || value.starts_with("$HOME/"))
        return home + std::string(value.substr(5));
      if (value.starts_with('/')) return std::string(value);
    }
  }
  return tavlo::join_path(home, "Pictures");
}

bool is_screenshot_name(std::string_view name) {
  return name.starts_with("Screenshot") || name.starts_with("Screen Recording") ||
         name.starts_with("CleanShot");
}

// "stem n.ext", within the longest name a folder takes: the stem is shortened, never inside a
// UTF-8 sequence, and an extension too long to leave it room counts as part of the stem.
std::string numbered_name(const std::string& stem, const std::string& suffix, unsigned number) {
  std::string tag = " " + std::to_string(number);
  std::string base = stem;
  std::string kept_suffix = suffix;
  if (tag.size() + kept_suffix.size() >= kMaxNameBytes) {
    base += kept_suffix;
    kept_suffix.clear();
  }
  std::size_t room = kMaxNameBytes - tag.size() - kept_suffix.size();
  return std::string(tavlo::utf8_prefix(base, room)) + tag + kept_suffix;
}

tavlo::Result<void> write_all(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return tavlo::system_error("could not write " + path, errno);
    data.remove_prefix(std::size_t(n));
  }
  return {};
}

// Opens the clipboard folder, creating it private to this user. A folder someone else could
// write into would let them swap the file the app is handed, or point our deletes and writes
// elsewhere through a link, so anything but our own plain folder is refused; the checks are made
// on the opened folder itself.
tavlo::Result<tavlo::UniqueFd> open_private_folder(const std::string& path) {
  if (auto made = tavlo::make_dirs(path.substr(0, path.rfind('/'))); !made) return made.error();
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    return tavlo::system_error("could not create " + path, errno);
  }
  tavlo::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) return tavlo::system_error("could not open " + path, errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || st.st_uid != ::geteuid()) {
    return tavlo::system_error(path + " belongs to another user", EPERM);
  }
  if ((st.st_mode & 077) != 0 && ::fchmod(fd.get(), 0700) != 0) {
    return tavlo::system_error("could not make " + path + " private", errno);
  }
  return fd;
}

// Removes every entry of the folder open as `dir_fd` but `keep`; failures are ignored.
void empty_folder(int dir_fd, std::string_view keep) {
  int listing = ::dup(dir_fd);
  if (listing < 0) return;
  DIR* dir = ::fdopendir(listing);
  if (!dir) {
    ::close(listing);
    return;
  }
  ::rewinddir(dir);
  std::vector<std::string> names;
  while (dirent* entry = ::readdir(dir)) {
    std::string_view name = entry->d_name;
    if (name != "." && name != ".." && name != keep) names.emplace_back(name);
  }
  ::closedir(dir);
  for (const auto& name : names) {
    if (::unlinkat(dir_fd, name.c_str(), 0) != 0 && errno == EISDIR) {
      ::unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR);
    }
  }
}

}  // namespace

std::optional<std::string> folder_path(std::string_view folder) {
  std::string home = tavlo::home_dir();
  if (folder == "downloads") return tavlo::join_path(home, "Downloads");
  if (folder == "desktop") return tavlo::join_path(home, "Desktop");
  if (folder == "screenshots") {
    if (auto location = screenshot_location()) return location;
    // Without the Mac's preference, the desktop's own screenshots folder where there is one.
    std::string desktops = tavlo::join_path(pictures_dir(), "Screenshots");
    if (is_directory(desktops)) return desktops;
    return tavlo::join_path(home, "Desktop");
  }
  return std::nullopt;
}

bool in_secret_store(std::string_view folder) {
  auto path = folder_path(folder);
  return path && platform::keychain::is_inside_store(*path);
}

std::optional<std::string> safe_file_name(std::string_view name) {
  std::string_view trimmed = tavlo::trim_white_space(name);
  if (trimmed.empty() || trimmed.size() > kMaxNameBytes || trimmed.front() == '.') {
    return std::nullopt;
  }
  if (trimmed.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) {
    return std::nullopt;
  }
  return std::string(trimmed);
}

std::string file_kind(std::string_view name) {
  auto ext = extension(name);
  if (!ext) return "file";
  if (one_of(*ext, {"png", "jpg", "jpeg", "gif", "heic", "webp", "tiff", "bmp"})) return "image";
  if (one_of(*ext, {"mov", "mp4", "m4v", "avi", "mkv"})) return "video";
  if (one_of(*ext, {"mp3", "m4a", "wav", "aac", "flac"})) return "audio";
  if (*ext == "pdf") return "pdf";
  if (one_of(*ext, {"zip", "gz", "7z", "xz", "tgz", "dmg", "pkg", "rar"})) return "archive";
  if (one_of(*ext, {"txt", "md", "csv", "log", "rtf", "json"})) return "text";
  if (*ext == "app") return "app";
  return "file";
}

std::string mime_type(std::string_view name) {
  auto ext = extension(name);
  if (!ext) return "application/octet-stream";
  if (one_of(*ext, {"txt", "md", "csv", "log"})) return "text/plain; charset=utf-8";
  if (one_of(*ext, {"jpg", "jpeg"})) return "image/jpeg";
  if (*ext == "png") return "image/png";
  if (*ext == "gif") return "image/gif";
  if (*ext == "heic") return "image/heic";
  if (*ext == "webp") return "image/webp";
  if (*ext == "pdf") return "application/pdf";
  if (*ext == "mov") return "video/quicktime";
  if (one_of(*ext, {"mp4", "m4v"})) return "video/mp4";
  if (*ext == "json") return "application/json";
  if (*ext == "zip") return "application/zip";
  return "application/octet-stream";
}

std::optional<std::vector<FileEntry>> list_folder(std::string_view folder) {
  auto path = folder_path(folder);
  if (!path) return std::nullopt;
  DIR* dir = ::opendir(path->c_str());
  if (!dir) return std::nullopt;
  std::vector<FileEntry> entries;
  while (dirent* entry = ::readdir(dir)) {
    std::string_view name = entry->d_name;
    if (name.starts_with('.')) continue;
    if (folder == "screenshots" && !is_screenshot_name(name)) continue;
    struct stat st {};
    if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    bool bundle = S_ISDIR(st.st_mode);
    if (bundle && !name.ends_with(".app")) continue;
    // A link (or a pipe, a socket) is never served, since a link could lead anywhere: listed, it
    // would only be a file the phone cannot open.
    if (!bundle && !S_ISREG(st.st_mode)) continue;
    if (st.st_mtim.tv_sec < 0) continue;
    entries.push_back(FileEntry{tavlo::utf8_lossy(name), bundle ? 0 : uint64_t(st.st_size),
                                int64_t(st.st_mtim.tv_sec), file_kind(name)});
  }
  ::closedir(dir);
  std::stable_sort(entries.begin(), entries.end(),
                   [](const FileEntry& a, const FileEntry& b) { return a.modified > b.modified; });
  if (entries.size() > kMaxListed) entries.resize(kMaxListed);
  return entries;
}

std::optional<std::string> resolve_folder_file(std::string_view folder, std::string_view name) {
  auto path = folder_path(folder);
  auto safe = safe_file_name(name);
  if (!path || !safe) return std::nullopt;
  std::string full = tavlo::join_path(*path, *safe);
  struct stat st {};
  if (::lstat(full.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return full;
}

std::optional<OpenedFile> open_folder_file(std::string_view folder, std::string_view name) {
  auto path = resolve_folder_file(folder, name);
  if (!path) return std::nullopt;
  // Non-blocking, so a pipe swapped in after the check cannot hold the open up.
  OpenedFile file;
  file.fd.reset(::open(path->c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (file.fd.get() < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(file.fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      !tavlo::size_is_honest(file.fd.get(), uint64_t(st.st_size))) {
    return std::nullopt;
  }
  file.size = uint64_t(st.st_size);
  return file;
}

std::optional<std::string> thumbnail_png(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || st.st_mtim.tv_sec < 0) return std::nullopt;
  // Private to this user, like every file we own: the pictures show what the files hold.
  std::string cache = tavlo::join_path(tavlo::caches_dir(), "thumbs");
  if (!tavlo::make_dirs(cache, 0700)) return std::nullopt;
  for (const auto& folder : {tavlo::caches_dir(), cache}) (void)::chmod(folder.c_str(), 0700);

  // One thumbnail per version of a file: the key changes with the modification time.
  tavlo::SipHasher13 hasher;
  hasher.write(path);
  auto modified = uint64_t(st.st_mtim.tv_sec);
  char modified_bytes[8];
  for (int i = 0; i < 8; ++i) modified_bytes[i] = char(modified >> (8 * i));
  hasher.write(std::string_view(modified_bytes, sizeof modified_bytes));
  std::string key = fmt::format("{:x}", hasher.finish());
  std::string cached = tavlo::join_path(cache, key + ".png");
  if (auto hit = tavlo::read_file(cached); hit.status == tavlo::ReadStatus::kOk) return hit.bytes;

  // A work folder of this request's own, so two requests for one file never share one; the
  // finished image is renamed into place whole.
  std::string pattern = tavlo::join_path(cache, "tmp-" + key + "-XXXXXX");
  if (!::mkdtemp(pattern.data())) return std::nullopt;
  std::string work = pattern;
  std::string rendered = tavlo::join_path(work, key + ".png");
  std::optional<std::string> png;
  if (platform::quicklook::render_thumbnail(path, kThumbnailPixels, rendered) &&
      ::chmod(rendered.c_str(), 0600) == 0 && ::rename(rendered.c_str(), cached.c_str()) == 0) {
    if (auto made = tavlo::read_file(cached); made.status == tavlo::ReadStatus::kOk) {
      png = std::move(made.bytes);
    }
  }
  std::error_code ignored;
  std::filesystem::remove_all(work, ignored);
  return png;
}

IncomingFile::IncomingFile(IncomingFile&& other) noexcept
    : folder_(std::move(other.folder_)),
      path_(std::move(other.path_)),
      file_(std::move(other.file_)),
      temporary_name_(std::move(other.temporary_name_)),
      size_(other.size_),
      named_(std::exchange(other.named_, true)) {}

IncomingFile::~IncomingFile() {
  if (!named_ && !temporary_name_.empty() && folder_.get() >= 0) {
    ::unlinkat(folder_.get(), temporary_name_.c_str(), 0);
  }
}

tavlo::Result<void> IncomingFile::write(std::string_view piece) {
  if (auto written = write_all(file_.get(), piece, path_); !written) return written.error();
  size_ += piece.size();
  return {};
}

tavlo::Result<IncomingFile> IncomingFile::open(tavlo::UniqueFd folder, std::string path) {
  IncomingFile incoming(std::move(folder), std::move(path));
  int dir = incoming.folder_.get();
  incoming.file_.reset(::openat(dir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666));
  if (incoming.file_.get() >= 0) return incoming;
  // EOPNOTSUPP or EISDIR: this file system makes no file without a name.
  if (errno != EOPNOTSUPP && errno != EISDIR) {
    return tavlo::system_error("could not create a file in " + incoming.path_, errno);
  }
  incoming.temporary_name_ = kIncomingPrefix + tavlo::hex_lower(tavlo::random_bytes(8));
  incoming.file_.reset(::openat(dir, incoming.temporary_name_.c_str(),
                                O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (incoming.file_.get() < 0) {
    int error = errno;
    incoming.temporary_name_.clear();
    return tavlo::system_error("could not create a file in " + incoming.path_, error);
  }
  return incoming;
}

tavlo::Result<void> IncomingFile::name_as(const std::string& name) {
  int dir = folder_.get();
  // A file without a name is linked through the path of its descriptor.
  int linked = temporary_name_.empty()
                   ? ::linkat(AT_FDCWD, tavlo::descriptor_path(file_.get()).c_str(), dir,
                              name.c_str(), AT_SYMLINK_FOLLOW)
                   : ::linkat(dir, temporary_name_.c_str(), dir, name.c_str(), 0);
  if (linked != 0) {
    return tavlo::system_error("could not save " + tavlo::join_path(path_, name), errno);
  }
  if (!temporary_name_.empty()) ::unlinkat(dir, temporary_name_.c_str(), 0);
  named_ = true;
  return {};
}

tavlo::Result<IncomingFile> incoming_download() {
  std::string folder = tavlo::join_path(tavlo::home_dir(), "Downloads");
  tavlo::UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return tavlo::system_error("could not open " + folder, errno);
  return IncomingFile::open(std::move(dir), folder);
}

tavlo::Result<SavedFile> keep_download(IncomingFile& file, std::string_view name) {
  std::string wanted = safe_file_name(name).value_or(kUnnamedUpload);
  auto dot = wanted.rfind('.');
  std::string stem = dot == std::string::npos ? wanted : wanted.substr(0, dot);
  std::string suffix = dot == std::string::npos ? "" : wanted.substr(dot);
  std::string folder = tavlo::join_path(tavlo::home_dir(), "Downloads");

  std::string candidate = wanted;
  for (unsigned number = 2;; ++number) {
    auto named = file.name_as(candidate);
    if (named) return SavedFile{candidate, tavlo::join_path(folder, candidate)};
    if (named.error().code != EEXIST) return named.error();
    candidate = numbered_name(stem, suffix, number);
  }
}

tavlo::Result<SavedFile> upload_destination(std::string_view name, std::string_view data) {
  auto file = incoming_download();
  if (!file) return file.error();
  if (auto written = file->write(data); !written) return written.error();
  return keep_download(*file, name);
}

std::string clipboard_folder() {
  for (const char* variable : {"TMPDIR", "XDG_RUNTIME_DIR"}) {
    const char* base = std::getenv(variable);
    if (base && *base && tavlo::is_valid_utf8(base)) return tavlo::join_path(base, "tavlod-clip");
  }
  // The shared temporary folder: each user has a folder of their own there.
  return "/tmp/tavlod-clip-" + std::to_string(::geteuid());
}

tavlo::Result<IncomingFile> incoming_clipboard_file() {
  std::string folder = clipboard_folder();
  auto dir = open_private_folder(folder);
  if (!dir) return dir.error();
  return IncomingFile::open(std::move(*dir), folder);
}

tavlo::Result<std::string> keep_clipboard_file(IncomingFile& file, std::string_view name) {
  // One at a time: emptying the folder must not remove a file another upload has just named.
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  empty_folder(file.folder(), file.temporary_name());
  std::string file_name = safe_file_name(name).value_or(kUnnamedClipboard);
  if (auto named = file.name_as(file_name); !named) return named.error();
  return tavlo::join_path(clipboard_folder(), file_name);
}

tavlo::Result<std::string> save_clipboard_file(std::string_view name, std::string_view data) {
  auto file = incoming_clipboard_file();
  if (!file) return file.error();
  if (auto written = file->write(data); !written) return written.error();
  return keep_clipboard_file(*file, name);
}

}  // namespace tavlod::files
