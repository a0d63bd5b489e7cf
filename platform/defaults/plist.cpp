/*
 * Wraps libplist nodes in immutable values. Each Plist owns the root of a separate tree through a
 * shared pointer, and every node made or copied here ends up in adopt(), which frees it with the
 * last owner. libplist containers own their children, so values are deep-copied on the way into a
 * container and again on the way out. Changes work on a copy of the tree, leaving existing values
 * as they were.
 */
#include "platform/defaults/plist.h"

#include <cstdlib>
#include <limits>

#include <plist/plist.h>

#include "common/files.h"

namespace platform {

// Takes over a node that has no parent; adopting a child still inside a container would free it
// twice.
Plist Plist::adopt(void* node) {
  return Plist(std::shared_ptr<void>(node, [](void* n) {
    // A shared pointer made from a null pointer with a deleter still runs that deleter, hence the
    // check.
    if (n) plist_free(static_cast<plist_t>(n));
  }));
}

Plist Plist::boolean(bool value) {
  return adopt(plist_new_bool(value ? 1 : 0));
}
Plist Plist::integer(uint64_t value) {
  return adopt(plist_new_uint(value));
}
Plist Plist::string(std::string_view value) {
  // The string_view need not end in a null character, which the C call needs; text after an
  // embedded null is lost.
  return adopt(plist_new_string(std::string(value).c_str()));
}

Plist Plist::array(const std::vector<Plist>& items) {
  plist_t node = plist_new_array();
  // The array takes ownership of what is appended, while the item stays owned by its Plist, so it
  // gets a copy.
  for (const auto& item : items) plist_array_append_item(node, plist_copy(item.node()));
  return adopt(node);
}

Plist Plist::dictionary(const Entries& entries) {
  // Setting a key again replaces its value, so for a repeated key the last entry wins.
  plist_t node = plist_new_dict();
  for (const auto& [key, value] : entries)
    plist_dict_set_item(node, key.c_str(), plist_copy(value.node()));
  return adopt(node);
}

std::optional<Plist> Plist::parse(std::string_view bytes) {
  // The library takes a 32-bit length, so longer input is refused rather than cut by the cast
  // below.
  if (bytes.empty() || bytes.size() > std::numeric_limits<uint32_t>::max()) return std::nullopt;
  plist_t node = nullptr;
  // Success is judged by the node alone, which stays null when nothing could be parsed.
  plist_from_memory(bytes.data(), uint32_t(bytes.size()), &node);
  if (!node) return std::nullopt;
  return adopt(node);
}

std::optional<Plist> Plist::readFile(const std::string& path) {
  auto read = tavlo::read_file(path);
  if (read.status != tavlo::ReadStatus::kOk) return std::nullopt;
  return parse(read.bytes);
}

std::string Plist::xml() const {
  char* text = nullptr;
  uint32_t length = 0;
  plist_to_xml(node(), &text, &length);
  if (!text) return "";
  std::string out(text, length);
  // The text was allocated by the library and must go back through its own release function, after
  // the copy is made.
  plist_to_xml_free(text);
  return out;
}

Plist::Type Plist::type() const {
  switch (plist_get_node_type(node())) {
    case PLIST_BOOLEAN:
      return Type::boolean;
    case PLIST_UINT:
      return Type::integer;
    case PLIST_REAL:
      return Type::real;
    case PLIST_STRING:
      return Type::string;
    case PLIST_DATE:
      return Type::date;
    case PLIST_DATA:
      return Type::data;
    case PLIST_ARRAY:
      return Type::array;
    case PLIST_DICT:
      return Type::dictionary;
    // Node kinds with no counterpart in Type, which the typed getters all answer with nothing.
    default:
      return Type::other;
  }
}

std::optional<bool> Plist::boolValue() const {
  // Checked first because the getter reports no error: on another type, value would stay 0 and
  // look like a stored false.
  if (type() != Type::boolean) return std::nullopt;
  uint8_t value = 0;
  plist_get_bool_val(node(), &value);
  return value != 0;
}

std::optional<uint64_t> Plist::integerValue() const {
  if (type() != Type::integer) return std::nullopt;
  uint64_t value = 0;
  plist_get_uint_val(node(), &value);
  return value;
}

std::optional<double> Plist::realValue() const {
  if (type() != Type::real) return std::nullopt;
  double value = 0;
  plist_get_real_val(node(), &value);
  return value;
}

std::optional<std::string> Plist::stringValue() const {
  if (type() != Type::string) return std::nullopt;
  char* text = nullptr;
  plist_get_string_val(node(), &text);
  if (!text) return std::string();
  std::string out(text);
  // The getter hands out an allocated copy that the caller must free.
  std::free(text);
  return out;
}

std::vector<Plist> Plist::items() const {
  std::vector<Plist> out;
  if (type() != Type::array) return out;
  uint32_t size = plist_array_get_size(node());
  // The array only lends its items, so each is copied and stays valid after this Plist is gone.
  for (uint32_t i = 0; i < size; ++i)
    out.push_back(adopt(plist_copy(plist_array_get_item(node(), i))));
  return out;
}

Plist::Entries Plist::entries() const {
  Entries out;
  if (type() != Type::dictionary) return out;
  plist_dict_iter iter = nullptr;
  plist_dict_new_iter(node(), &iter);
  for (;;) {
    char* key = nullptr;
    plist_t value = nullptr;
    plist_dict_next_item(node(), iter, &key, &value);
    // A null value marks the end of the dictionary, not an empty entry.
    if (!value) {
      std::free(key);
      break;
    }
    out.emplace_back(key ? key : "", adopt(plist_copy(value)));
    // The key is allocated anew for each entry, while the value still belongs to the dictionary
    // and is not freed here.
    std::free(key);
  }
  std::free(iter);
  return out;
}

std::optional<Plist> Plist::get(std::string_view key) const {
  if (type() != Type::dictionary) return std::nullopt;
  plist_t value = plist_dict_get_item(node(), std::string(key).c_str());
  if (!value) return std::nullopt;
  return adopt(plist_copy(value));
}

Plist Plist::with(std::string_view key, const Plist& value) const {
  // Anything but a dictionary is replaced by an empty one, so the result then holds just the new
  // key.
  plist_t copy = type() == Type::dictionary ? plist_copy(node()) : plist_new_dict();
  plist_dict_set_item(copy, std::string(key).c_str(), plist_copy(value.node()));
  return adopt(copy);
}

Plist Plist::without(std::string_view key) const {
  // For a value that is not a dictionary the result is an empty dictionary, not a copy of the
  // value.
  plist_t copy = type() == Type::dictionary ? plist_copy(node()) : plist_new_dict();
  if (plist_dict_get_item(copy, std::string(key).c_str()))
    plist_dict_remove_item(copy, std::string(key).c_str());
  return adopt(copy);
}

}  // namespace platform
