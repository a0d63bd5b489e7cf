#include "platform/keychain/keychain.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "common/files.h"

namespace platform::keychain {
namespace {

// Service and account names become file names: refuse anything that could leave the folder.
bool is_safe_name(std::string_view name) {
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
  if (::lstat(path.c_str(), &st) != 0) return tavlo::system_error(path, errno);
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) {
    return tavlo::Error{path + " is not a private folder of this user", EPERM};
  }
  if ((st.st_mode & 077) != 0 && ::chmod(path.c_str(), 0700) != 0) return tavlo::system_error(path, errno);
  return path;
}

}  // namespace

std::string store_dir() { return tavlo::join_path(tavlo::home_dir(), "Library/Keychains/tavlo"); }

Item read(std::string_view service, std::string_view account) {
  Item item;
  if (!is_safe_name(service) || !is_safe_name(account)) {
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

tavlo::Result<void> write(std::string_view service, std::string_view account, std::string_view data) {
  if (!is_safe_name(service) || !is_safe_name(account)) {
    return tavlo::Error{"invalid keychain item name", EINVAL};
  }
  if (failing("write")) return tavlo::Error{"the keychain refused the write", EACCES};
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
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return tavlo::system_error(path, errno);
  return {};
}

}  // namespace platform::keychain
