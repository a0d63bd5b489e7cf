#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tavlo {

// Reading a monitor's MCCS capability string: the nested parenthesised sections a monitor
// describes itself with, among them `vcp`, which lists the VCP codes it supports. Stateless.
class Mccs {
 public:
  struct Capabilities {
    std::set<uint8_t> codes;  // every VCP code the vcp section names
    std::vector<int> inputs;  // the values listed after code 60 (input source), in order
  };

  // The codes and inputs of `text`; absent when it has no closed vcp section.
  static std::optional<Capabilities> parse(std::string_view text);
  // The text between the parenthesis after the first `name` (any letter case) and the one that
  // closes it.
  static std::optional<std::string_view> section(std::string_view name, std::string_view text);
  // The position of the parenthesis that closes the one at `from`.
  static std::optional<size_t> matching(std::string_view text, size_t from);
  // A model name tidied for display: all-capital words of more than three letters capitalised.
  static std::string friendlyName(std::string_view name);
};

}  // namespace tavlo
