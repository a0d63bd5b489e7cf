#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "platform/defaults/plist.h"

namespace platform {

// A preferences domain, kept as a property-list dictionary in
// Library/Preferences/<domain>.plist under the home folder, where the system keeps them.
// Lookups follow the usual search list: the domain itself, then the global domain
// (".GlobalPreferences"). Every call reads the file afresh; every change rewrites it atomically.
// Thread-safe: changes in this process are serialised by one lock.
class Defaults {
 public:
  explicit Defaults(std::string domain);

  // This app's own preferences.
  static Defaults& standard();
  static constexpr const char* kAppDomain = "com.velmora.tavlo.mac";
  static constexpr const char* kGlobalDomain = ".GlobalPreferences";

  const std::string& domain() const { return domain_; }
  std::string path() const;

  // The value of `key` through the search list; nothing when no domain there holds it.
  std::optional<Plist> object(std::string_view key) const;
  // A boolean, or a number that is not zero; false for anything else and when absent.
  bool boolValue(std::string_view key) const;
  std::optional<std::string> stringValue(std::string_view key) const;
  // Nothing unless the value is an array whose items are all strings.
  std::optional<std::vector<std::string>> stringArray(std::string_view key) const;

  tavlo::Result<void> set(std::string_view key, const Plist& value);
  tavlo::Result<void> setBool(std::string_view key, bool value);
  tavlo::Result<void> remove(std::string_view key);

  // The domain's own dictionary, without the search list; nothing when the domain has no file or
  // its file is not a readable dictionary.
  std::optional<Plist> persistentDomain() const;
  // Removes the domain's file; a domain without one is left as it is.
  tavlo::Result<void> removePersistentDomain();

 private:
  std::string domain_;
};

}  // namespace platform
