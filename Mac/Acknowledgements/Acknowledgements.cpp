/*
 * Turns a JSON resource into the acknowledged entries and prepares an entry's strings for the
 * screen. all() finds the bundle and calls load(), which reads the file and hands its bytes to
 * decode(); a failure at any of these steps comes out as an empty list. reflow() and linkLabel()
 * work on the string given and share no state with the loading.
 */
#include "Mac/Acknowledgements/Acknowledgements.h"

#include <QUrl>
#include <nlohmann/json.hpp>

#include "Mac/Core/AppBundle.h"
#include "common/files.h"
#include "common/json.h"

namespace tavlo {
namespace {

// The Unicode space separators besides the blank, and the tab, in UTF-8: what a licence's lines
// are trimmed of.
constexpr std::string_view kSpaces[] = {" ",
                                        "\t",
                                        "\xC2\xA0",
                                        "\xE1\x9A\x80",
                                        "\xE2\x80\x80",
                                        "\xE2\x80\x81",
                                        "\xE2\x80\x82",
                                        "\xE2\x80\x83",
                                        "\xE2\x80\x84",
                                        "\xE2\x80\x85",
                                        "\xE2\x80\x86",
                                        "\xE2\x80\x87",
                                        "\xE2\x80\x88",
                                        "\xE2\x80\x89",
                                        "\xE2\x80\x8A",
                                        "\xE2\x80\xAF",
                                        "\xE2\x81\x9F",
                                        "\xE3\x80\x80"};

std::string_view trimSpaces(std::string_view text) {
  // Separators can stand mixed, so passes over the table repeat until one removes nothing: " \t a"
  // loses a blank and the tab in the first pass and the other blank in the second.
  for (bool trimmed = true; trimmed && !text.empty();) {
    trimmed = false;
    for (auto space : kSpaces) {
      if (text.starts_with(space)) {
        text.remove_prefix(space.size());
        trimmed = true;
      }
      if (text.ends_with(space)) {
        text.remove_suffix(space.size());
        trimmed = true;
      }
    }
  }
  return text;
}

// `text` cut at every `separator`, scanning from the start.
std::vector<std::string_view> split(std::string_view text, std::string_view separator) {
  std::vector<std::string_view> pieces;
  for (;;) {
    auto at = text.find(separator);
    pieces.push_back(text.substr(0, at));
    // What follows the last separator is the last piece, so text without a separator gives itself
    // and empty text gives one empty piece.
    if (at == std::string_view::npos) return pieces;
    text.remove_prefix(at + separator.size());
  }
}

}  // namespace

const std::vector<Acknowledgement>& Acknowledgement::all() {
  // The result is kept even when it is empty: a bundle or file not found on first use is not
  // looked for again.
  static const std::vector<Acknowledgement> entries = [] {
    auto bundle = AppBundle::path();
    return bundle ? load(*bundle + "/Contents/Resources/Acknowledgements.json")
                  : std::vector<Acknowledgement>();
  }();
  return entries;
}

std::vector<Acknowledgement> Acknowledgement::decode(std::string_view json) {
  auto document = parse_json<nlohmann::json>(json);
  if (!document.is_array()) return {};
  std::vector<Acknowledgement> entries;
  for (const auto& item : document) {
    auto name = json_string(item, "name");
    auto url = json_string(item, "url");
    auto licence = json_string(item, "licence");
    auto text = json_string(item, "text");
    if (!name || !url || !licence || !text) return {};
    entries.push_back({*name, *url, *licence, *text});
  }
  return entries;
}

std::vector<Acknowledgement> Acknowledgement::load(const std::string& path) {
  auto read = read_file(path);
  if (read.status != ReadStatus::kOk) return {};
  return decode(read.bytes);
}

std::string LicenceText::reflow(std::string_view text) {
  std::string unified(text);
  // The search resumes just past the "\n" it wrote, so "\r\r\n" becomes "\r\n" and is not
  // shortened a second time.
  for (auto at = unified.find("\r\n"); at != std::string::npos; at = unified.find("\r\n", at + 1))
    unified.replace(at, 2, "\n");
  std::string result;
  bool firstParagraph = true;
  // The pieces are views into `unified`, which must not change from here on.
  for (auto paragraph : split(unified, "\n\n")) {
    if (!firstParagraph) result += "\n\n";
    firstParagraph = false;
    bool firstLine = true;
    for (auto line : split(paragraph, "\n")) {
      // "a\n\n\nb" is cut into "a" and "\nb", whose empty first line adds no space. A line of
      // blanks is not empty: it is trimmed to nothing but still brings its joining space, so "a\n
      // \nb" gives "a  b".
      if (line.empty()) continue;
      if (!firstLine) result += ' ';
      firstLine = false;
      result += trimSpaces(line);
    }
  }
  return result;
}

std::optional<std::string> LicenceText::linkLabel(const std::string& url) {
  QUrl parsed(QString::fromStdString(url), QUrl::StrictMode);
  // Strict parsing refuses an address with a blank in its host instead of repairing it.
  if (url.empty() || !parsed.isValid()) return std::nullopt;
  if (parsed.host().isEmpty()) return url;
  return parsed.host().toStdString();
}

}  // namespace tavlo

std::size_t std::hash<tavlo::Acknowledgement>::operator()(
    const tavlo::Acknowledgement& entry) const noexcept {
  std::size_t seed = 0;
  // These are the fields operator== compares, so equal entries hash alike, as unordered containers
  // need. The seed is shifted between fields, so their order counts too.
  for (const auto* field : {&entry.name, &entry.url, &entry.licence, &entry.text}) {
    seed ^= std::hash<std::string>()(*field) + 0x9e3779b97f4a7c15 + (seed << 6) + (seed >> 2);
  }
  return seed;
}
