#pragma once

#include <string>

#include <nlohmann/json_fwd.hpp>

namespace tavlo {

class LocalAPI;

// Suggestions for the phone's terminal: folders to open a terminal in and commands to type there,
// served by two read-only routes of the local API:
//   GET /api/terminal/projects  {"projects": [{"name", "path", "root", "modified"}]}: the folders
//       directly inside the project folders, most recently touched (the folder or its .git) first,
//       at most kMaxProjects.
//   GET /api/terminal/suggest?cwd=F  {"commands": [{"title", "command", "source": "suggested"}]}:
//       commands found from the build files in F (a leading "~" is the home folder).
// Neither starts a process or changes a file, and neither fails: what cannot be read adds
// nothing. Stateless; each request reads the file system on its own task.
class TerminalSuggestions {
 public:
  static constexpr std::size_t kMaxProjects = 80;
  // Build files are read only when they are regular files of at most this size.
  static constexpr std::size_t kMaxFileSize = 1 << 20;

  static void registerRoutes(LocalAPI& api);

  static nlohmann::ordered_json projects();
  static nlohmann::ordered_json suggestions(const std::string& cwd);
};

}  // namespace tavlo
