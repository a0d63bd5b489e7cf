#pragma once

#include <string>
#include <vector>

namespace tavlo {

// The folders where the user keeps projects, as absolute paths: the list saved under the
// preference "terminal.projectFolders" when there is one, as saved; otherwise those of "Code",
// "Developer", "Projects", "Sites" and "src" in the home folder that exist, in that order. The
// terminal's project suggestions and the file API's places both list them.
std::vector<std::string> projectFolders();

}  // namespace tavlo
