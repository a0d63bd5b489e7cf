/*
 * Lists the user's project folders: a saved list is returned unchecked, otherwise a few usual
 * names in the home folder are looked up on disk at each call.
 */
#include "Mac/Core/ProjectFolders.h"

#include <sys/stat.h>

#include "common/files.h"
#include "platform/defaults/defaults.h"

namespace tavlo {

std::vector<std::string> projectFolders() {
  if (auto saved = platform::Defaults::standard().stringArray("terminal.projectFolders")) {
    return *saved;
  }
  std::vector<std::string> folders;
  std::string home = home_dir();
  if (home.empty()) return folders;
  for (const char* name : {"Code", "Developer", "Projects", "Sites", "src"}) {
    std::string path = join_path(home, name);
    struct stat info {};
    // `stat` follows symbolic links, so a link to a folder counts, while a plain file named "src"
    // does not.
    if (::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) folders.push_back(path);
  }
  return folders;
}

}  // namespace tavlo
