#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform {

// One property-list value: a boolean, integer, real, string, date, data, array or dictionary.
// Immutable once made; copies share it, so a value may be handed between threads freely.
class Plist {
 public:
  enum class Type { boolean, integer, real, string, date, data, array, dictionary, other };
  using Entries = std::vector<std::pair<std::string, Plist>>;

  static Plist boolean(bool value);
  static Plist integer(uint64_t value);
  static Plist string(std::string_view value);
  static Plist array(const std::vector<Plist>& items);
  static Plist dictionary(const Entries& entries);

  // An XML or binary property list; nothing for bytes that are neither.
  static std::optional<Plist> parse(std::string_view bytes);
  // The property list in the file at `path`; nothing when the file is missing, unreadable or not
  // a property list.
  static std::optional<Plist> readFile(const std::string& path);
  // The value as an XML property list.
  std::string xml() const;

  Type type() const;
  std::optional<bool> boolValue() const;
  std::optional<uint64_t> integerValue() const;
  std::optional<double> realValue() const;
  std::optional<std::string> stringValue() const;
  // An array's items; empty for any other type.
  std::vector<Plist> items() const;
  // A dictionary's entries in the order they are stored; empty for any other type.
  Entries entries() const;
  // A dictionary's value for `key`; nothing when absent or when this is not a dictionary.
  std::optional<Plist> get(std::string_view key) const;
  // A copy of this dictionary with `key` set to `value`, or removed.
  Plist with(std::string_view key, const Plist& value) const;
  Plist without(std::string_view key) const;

 private:
  explicit Plist(std::shared_ptr<void> node) : node_(std::move(node)) {}
  static Plist adopt(void* node);
  void* node() const { return node_.get(); }

  std::shared_ptr<void> node_;
};

}  // namespace platform
