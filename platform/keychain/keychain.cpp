/*
 * Keeps items as files under store_dir(), one folder per service and one file per account in it.
 * Names are checked before a path is built from them, so each stays a single path component. A
 * write makes both folders private before it puts the item in place through a temporary file, and
 * a separate sweep clears temporaries that were left behind. Nothing is held in memory between
 * calls; they meet in the file system. The path tests at the end compare a caller's path with the
 * store.
 */
#include "platform/keychain/keychain.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <memory>
#include <vector>

#include "common/files.h"

namespace platform::keychain {
namespace {

// A temporary file older than this belongs to a write that will never finish. Younger ones are
// left alone: another process of ours (the access-code command the app runs) may be writing an
// item at the moment the daemon starts.
constexpr time_t kStaleAfterSeconds = 60;

// Service and account names become file names: refuse anything that could leave the folder.
bool is_safe_name(std::string_view name) {
  // The character set below would let "." and ".." through; the test on the first character stops
  // them. With at most 200 characters, the 17 of a temporary's suffix bring a file name to 217.
  if (name.empty() || name.size() > 200 || name.front() == '.') return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// Fault injection for tests of the callers' failure paths: TAVLO_KEYCHAIN_FAIL=read|write|all.
bool failing(std::string_view what) {
  const char* fail = std::getenv("TAVLO_KEYCHAIN_FAIL");
  return fail && (what == fail || std::string_view(fail) == "all");
}

tavlo::Result<std::string> private_dir(const std::string& path) {
  if (auto made = tavlo::make_dirs(path, 0700); !made) return made.error();
  struct stat st {};
  // lstat looks at the last component itself, so a link put in the folder's place fails the
  // directory test even when it leads to a directory.
  if (::lstat(path.c_str(), &st) != 0) return tavlo::system_error(path, errno);
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) {
    return tavlo::Error{path + " is not a private folder of this user", EPERM};
  }
  // A folder that already existed may have wider permissions: 0755 & 077 is 055, so it is narrowed
  // to 0700.
  if ((st.st_mode & 077) != 0 && ::chmod(path.c_str(), 0700) != 0)
    return tavlo::system_error(path, errno);
  return path;
}

// `path` (lexical) with every link resolved, as far as it exists; the rest appended as written.
std::string resolved(const std::string& path) {
  // Climbs one component at a time until realpath succeeds. With /a/link leading to /b and no x
  // below it, /a/link/x/y moves "/y" and then "/x" into rest, resolves /a/link and gives /b/x/y.
  std::string existing = path;
  std::string rest;
  for (;;) {
    std::unique_ptr<char, void (*)(void*)> real(::realpath(existing.c_str(), nullptr), std::free);
    if (real) {
      std::string out = real.get();
      // rest starts with a slash, so adding it to a root of "/" would double the slash.
      if (!rest.empty()) out = out == "/" ? rest : out + rest;
      return out;
    }
    auto slash = existing.rfind('/');
    if (existing == "/" || slash == std::string::npos) return path;
    rest = existing.substr(slash) + rest;
    existing = slash == 0 ? "/" : existing.substr(0, slash);
  }
}

// The name write_file_atomic gives its temporary file: "<item>.tmp-" and 12 hexadecimal digits.
bool is_temporary_name(std::string_view name) {
  constexpr std::string_view kMark = ".tmp-";
  constexpr std::size_t kDigits = 12;
  // At least one character must precede the 17 of mark and digits.
  if (name.size() <= kMark.size() + kDigits) return false;
  std::string_view tail = name.substr(name.size() - kDigits);
  if (name.substr(name.size() - kDigits - kMark.size(), kMark.size()) != kMark) return false;
  return tail.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

bool is_same_or_below(const std::string& path, const std::string& folder) {
  if (folder == "/") return true;
  // The slash test keeps /a/bc from counting as below /a/b. The root is handled above because it
  // already ends in the slash looked for here.
  return path == folder || (path.starts_with(folder) && path[folder.size()] == '/');
}

// Whether `path` is the store or below it (or, with `or_holding`, above it), by the text and
// again with links resolved.
bool below(std::string_view path, bool or_holding) {
  if (path.empty() || path.front() != '/') return false;
  std::string store = tavlo::standardise_path(store_dir());
  if (store.empty() || store.front() != '/') return false;
  std::string written = tavlo::standardise_path(path);
  std::string real = resolved(written);
  std::string real_store = resolved(store);
  if (is_same_or_below(written, store) || is_same_or_below(real, real_store)) return true;
  return or_holding && (is_same_or_below(store, written) || is_same_or_below(real_store, real));
}

}  // namespace

std::string store_dir() {
  return tavlo::join_path(tavlo::home_dir(), "Library/Keychains/tavlo");
}

Item read(std::string_view service, std::string_view account) {
  Item item;
  if (!is_safe_name(service) || !is_safe_name(account)) {
    // A name no item can have reads as absent, whereas write and remove report EINVAL for it.
    item.status = ItemStatus::kNotFound;
    return item;
  }
  if (failing("read")) {
    item.status = ItemStatus::kUnreadable;
    item.problem = "the keychain refused the read";
    return item;
  }
  std::string path = store_dir() + "/" + std::string(service) + "/" + std::string(account);
  auto file = tavlo::read_file(path);
  switch (file.status) {
    case tavlo::ReadStatus::kOk:
      item.status = ItemStatus::kFound;
      item.data = std::move(file.bytes);
      break;
    case tavlo::ReadStatus::kNotFound:
      item.status = ItemStatus::kNotFound;
      break;
    case tavlo::ReadStatus::kError:
      item.status = ItemStatus::kUnreadable;
      item.problem = file.error.message;
      break;
  }
  return item;
}

tavlo::Result<void> write(std::string_view service, std::string_view account,
                          std::string_view data) {
  if (!is_safe_name(service) || !is_safe_name(account)) {
    return tavlo::Error{"invalid keychain item name", EINVAL};
  }
  if (failing("write")) return tavlo::Error{"the keychain refused the write", EACCES};
  // The store comes before the service folder, so ownership and mode are checked at both levels.
  auto root = private_dir(store_dir());
  if (!root) return root.error();
  auto folder = private_dir(*root + "/" + std::string(service));
  if (!folder) return folder.error();
  return tavlo::write_file_atomic(*folder + "/" + std::string(account), data, 0600);
}

tavlo::Result<void> remove(std::string_view service, std::string_view account) {
  if (!is_safe_name(service) || !is_safe_name(account)) {
    return tavlo::Error{"invalid keychain item name", EINVAL};
  }
  std::string path = store_dir() + "/" + std::string(service) + "/" + std::string(account);
  // An item that is already gone counts as removed, so a repeated call succeeds.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return tavlo::system_error(path, errno);
  return {};
}

void remove_stale_temporaries(std::string_view service) {
  if (!is_safe_name(service)) return;
  std::string folder = store_dir() + "/" + std::string(service);
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), ::closedir);
  if (!dir) return;
  std::vector<std::string> stale;
  // One reading of the clock serves the whole sweep. A file aged 59 seconds stays and one aged 60
  // goes; a modification time in the future gives a negative age and stays.
  const time_t now = ::time(nullptr);
  while (dirent* entry = ::readdir(dir.get())) {
    struct stat st {};
    if (!is_temporary_name(entry->d_name) ||
        ::fstatat(::dirfd(dir.get()), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      continue;
    }
    if (now - st.st_mtim.tv_sec >= kStaleAfterSeconds) stale.emplace_back(entry->d_name);
  }
  // Deletion waits until the listing is done, so the folder doesn't change under readdir. A failed
  // unlink is ignored, and a later sweep can try again.
  for (const auto& name : stale) ::unlinkat(::dirfd(dir.get()), name.c_str(), 0);
}

bool is_inside_store(std::string_view path) {
  return below(path, /*or_holding=*/false);
}

// Also true for a folder that holds the store: with the store at /h/s, /h touches it but is not
// inside it.
bool touches_store(std::string_view path) {
  return below(path, /*or_holding=*/true);
}

}  // namespace platform::keychain
