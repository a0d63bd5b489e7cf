/*
 * Reads facts out of the Markdown in docs/ with plain string searches, one line at a time. Routes
 * and topics both come from the backquoted pieces of headings and are told apart by their form: a
 * route has a method, a space and a path, while a topic has neither space nor slash. `docTable`
 * uses the same heading test to find its place and to stop looking for a table at the next
 * heading.
 */
#include "tests/support/docs.h"

#include <algorithm>
#include <optional>
#include <sstream>

#include "tests/support/files.h"

namespace tavlo::testing {
namespace {

std::string trim(std::string_view text) {
  auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  // A carriage return is dropped at the end as well, since getline leaves it on lines that end in
  // CRLF.
  auto last = text.find_last_not_of(" \t\r");
  return std::string(text.substr(first, last - first + 1));
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> all;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) all.push_back(line);
  return all;
}

// A heading's text without its leading #s; nothing for another line.
std::optional<std::string> headingText(const std::string& line) {
  if (line.empty() || line[0] != '#') return std::nullopt;
  return trim(std::string_view(line).substr(line.find_first_not_of('#')));
}

// Each `quoted` piece of a heading.
std::vector<std::string> quotedPieces(const std::string& heading) {
  std::vector<std::string> pieces;
  for (auto open = heading.find('`'); open != std::string::npos;) {
    auto close = heading.find('`', open + 1);
    if (close == std::string::npos) break;
    pieces.push_back(heading.substr(open + 1, close - open - 1));
    // The search resumes behind the closing backquote, or that one would be taken as the next
    // opening one.
    open = heading.find('`', close + 1);
  }
  return pieces;
}

// "| a | b |" gives "a" and "b": the first bar is skipped and each later bar closes a cell. Text
// behind the last bar is dropped.
std::vector<std::string> cells(const std::string& row) {
  std::vector<std::string> split;
  std::string_view rest = row;
  rest.remove_prefix(rest.find('|') + 1);
  for (auto bar = rest.find('|'); bar != std::string_view::npos; bar = rest.find('|')) {
    split.push_back(trim(rest.substr(0, bar)));
    rest.remove_prefix(bar + 1);
  }
  return split;
}

}  // namespace

std::filesystem::path docsFolder() {
  return std::filesystem::path(TAVLO_SOURCE_DIR) / "docs";
}

std::set<std::string> documentedRoutes() {
  static constexpr std::string_view kMethods[] = {"GET", "POST", "PUT", "DELETE", "HEAD"};
  std::set<std::string> routes;
  // The iterator does not descend, so Markdown in subfolders of docs/ is not read.
  for (const auto& entry : std::filesystem::directory_iterator(docsFolder())) {
    if (entry.path().extension() != ".md") continue;
    for (const auto& line : lines(readText(entry.path()))) {
      auto heading = headingText(line);
      if (!heading) continue;
      for (const auto& piece : quotedPieces(*heading)) {
        auto space = piece.find(' ');
        if (space == std::string::npos) continue;
        std::string_view method = std::string_view(piece).substr(0, space);
        // For "GET /api" the space is at 3 and the slash at 4. The size check keeps the index
        // inside pieces that end in their space.
        if (std::find(std::begin(kMethods), std::end(kMethods), method) != std::end(kMethods) &&
            piece.size() > space + 1 && piece[space + 1] == '/')
          routes.insert(piece);
      }
    }
  }
  return routes;
}

std::set<std::string> documentedTopics() {
  std::set<std::string> topics;
  for (const auto& line : lines(readText(docsFolder() / "live.md"))) {
    auto heading = headingText(line);
    if (!heading) continue;
    // "now" passes as a topic, while "GET /api" is left out.
    for (const auto& piece : quotedPieces(*heading))
      if (piece.find_first_of(" /") == std::string::npos) topics.insert(piece);
  }
  return topics;
}

std::vector<std::vector<std::string>> docTable(std::string_view file, std::string_view heading) {
  auto all = lines(readText(docsFolder() / std::string(file)));
  auto at = std::find_if(all.begin(), all.end(), [&](const std::string& line) {
    auto text = headingText(line);
    return text && text->starts_with(heading);
  });
  if (at == all.end()) return {};
  // Steps off the heading itself, where the next loop would otherwise stop at once.
  ++at;
  while (at != all.end() && !headingText(*at) && !trim(*at).starts_with("|")) ++at;
  std::vector<std::vector<std::string>> rows;
  bool header = true;
  for (; at != all.end() && trim(*at).starts_with("|"); ++at) {
    auto row = cells(*at);
    // Cells such as "---" or ":-:" make a divider. Empty cells pass the test too, so a row with
    // nothing in it is also left out.
    bool divider = std::all_of(row.begin(), row.end(), [](const std::string& cell) {
      return cell.find_first_not_of("-: ") == std::string::npos;
    });
    if (header || divider) {
      header = false;
      continue;
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace tavlo::testing
