/*
 * Reads and changes preference values stored as one property-list file per domain. A lookup parses
 * the file anew through persistentDomain(), tries the domain itself and then the global one, and
 * converts what it finds to the wanted type. A change holds one process-wide lock while it reads
 * the dictionary, builds an altered copy and replaces the file. Readers take no lock and rely on
 * that replacement being atomic.
 */
#include "platform/defaults/defaults.h"

#include <unistd.h>
#include <cerrno>
#include <mutex>

#include "common/files.h"

namespace platform {
namespace {

// Serialises the read-change-write of every domain file in this process.
std::mutex& writeLock() {
  // Shared by all objects, not one lock each, because two Defaults may name the same domain and
  // would otherwise overwrite each other's change.
  static std::mutex lock;
  return lock;
}

std::string preferencesDir() {
  return tavlo::join_path(tavlo::home_dir(), "Library/Preferences");
}

}  // namespace

Defaults::Defaults(std::string domain) : domain_(std::move(domain)) {}

Defaults& Defaults::standard() {
  static Defaults app(kAppDomain);
  return app;
}

std::string Defaults::path() const {
  return tavlo::join_path(preferencesDir(), domain_ + ".plist");
}

std::optional<Plist> Defaults::persistentDomain() const {
  auto dictionary = Plist::readFile(path());
  if (!dictionary || dictionary->type() != Plist::Type::dictionary) return std::nullopt;
  return dictionary;
}

std::optional<Plist> Defaults::object(std::string_view key) const {
  // The order is the precedence: a key in the domain's own file hides the global one, even when
  // its value is false.
  for (const Defaults& domain : {*this, Defaults(kGlobalDomain)}) {
    if (auto dictionary = domain.persistentDomain()) {
      if (auto value = dictionary->get(key)) return value;
    }
  }
  return std::nullopt;
}

bool Defaults::boolValue(std::string_view key) const {
  auto value = object(key);
  if (!value) return false;
  if (auto flag = value->boolValue()) return *flag;
  // Numbers count by value, so 0.5 is true; a string such as "YES" matches no branch and gives
  // false.
  if (auto number = value->integerValue()) return *number != 0;
  if (auto number = value->realValue()) return *number != 0;
  return false;
}

std::optional<std::string> Defaults::stringValue(std::string_view key) const {
  auto value = object(key);
  return value ? value->stringValue() : std::nullopt;
}

std::optional<std::vector<std::string>> Defaults::stringArray(std::string_view key) const {
  auto value = object(key);
  if (!value || value->type() != Plist::Type::array) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& item : value->items()) {
    auto text = item.stringValue();
    // One item that is not a string voids the whole list, so callers never get a shortened one.
    if (!text) return std::nullopt;
    out.push_back(std::move(*text));
  }
  return out;
}

tavlo::Result<void> Defaults::set(std::string_view key, const Plist& value) {
  std::lock_guard guard(writeLock());
  // A missing file, or one that holds no dictionary, counts as empty, so the write below starts
  // the domain anew.
  auto current = persistentDomain().value_or(Plist::dictionary({}));
  if (auto made = tavlo::make_dirs(preferencesDir(), 0700); !made) return made;
  return tavlo::write_file_atomic(path(), current.with(key, value).xml(), 0600);
}

tavlo::Result<void> Defaults::setBool(std::string_view key, bool value) {
  // Takes no lock here: set() locks the same mutex, which is not recursive.
  return set(key, Plist::boolean(value));
}

tavlo::Result<void> Defaults::remove(std::string_view key) {
  std::lock_guard guard(writeLock());
  auto current = persistentDomain();
  // Removing an absent key succeeds without writing, so no file is created for it.
  if (!current || !current->get(key)) return {};
  return tavlo::write_file_atomic(path(), current->without(key).xml(), 0600);
}

tavlo::Result<void> Defaults::removePersistentDomain() {
  std::lock_guard guard(writeLock());
  if (::unlink(path().c_str()) != 0 && errno != ENOENT) {
    return tavlo::system_error("could not remove " + path(), errno);
  }
  return {};
}

}  // namespace platform
