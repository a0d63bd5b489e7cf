#pragma once

// What the phone's reference in docs/ states, read by the tests that keep it true to the code: the
// routes and live topics its headings name, and its layout tables.

#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tavlo::testing {

// The repository's docs/ folder.
std::filesystem::path docsFolder();

// Every "METHOD /path" that a heading of a docs/*.md file names in backquotes, as in
// "### `GET /api/devices/{id}`".
std::set<std::string> documentedRoutes();

// Every live topic that a heading of docs/live.md names in backquotes, as in "### `now`".
std::set<std::string> documentedTopics();

// The first table after the heading of docs/`file` whose text (without its #s) starts with
// `heading`: one row per line, its cells trimmed, the header and divider rows left out. Empty when
// there is no such heading or no table under it.
std::vector<std::vector<std::string>> docTable(std::string_view file, std::string_view heading);

}  // namespace tavlo::testing
