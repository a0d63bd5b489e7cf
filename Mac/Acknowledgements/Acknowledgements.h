#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavlo {

// One piece of software the app acknowledges, with its licence. Its name is its identity.
struct Acknowledgement {
  std::string name;
  // Its web address: the link on the licence screen.
  std::string url;
  // The licence's name, shown under the name in the list.
  std::string licence;
  // The licence text, shown reflowed.
  std::string text;

  const std::string& id() const { return name; }
  bool operator==(const Acknowledgement&) const = default;

  // The entries of the bundle's resource "Acknowledgements.json", in file order; read once, on
  // first use. Thread-safe.
  static const std::vector<Acknowledgement>& all();
  // The entries of a JSON array of objects with the four text members "name", "url", "licence"
  // and "text". All or nothing: text that is not such an array, or one entry missing a member or
  // holding a value that is not text, gives an empty list.
  static std::vector<Acknowledgement> decode(std::string_view json);
  // The entries of the file at `path`; empty when it is missing or cannot be read or decoded.
  static std::vector<Acknowledgement> load(const std::string& path);
};

// What the licence screen shows of an entry.
class LicenceText {
 public:
  // Joins the hard-wrapped lines of a licence into paragraphs: "\r\n" becomes "\n"; paragraphs
  // are split at each "\n\n" from the start; in each, the non-empty lines are trimmed of spaces
  // and tabs (not line breaks) and joined with one space; paragraphs are joined with "\n\n".
  static std::string reflow(std::string_view text);
  // The label of the link to the entry's web address: its host, or the whole address when it has
  // none; nothing when the address does not parse as a URL, and the screen shows no link.
  static std::optional<std::string> linkLabel(const std::string& url);
};

}  // namespace tavlo

template <>
struct std::hash<tavlo::Acknowledgement> {
  std::size_t operator()(const tavlo::Acknowledgement& entry) const noexcept;
};
