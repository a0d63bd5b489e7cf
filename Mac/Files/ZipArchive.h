#pragma once

#include <string>
#include <vector>

#include "common/result.h"

namespace tavlo::files {

// Packs the folder `folder` into a new ZIP archive at `archive`, its entries under the folder's
// own name `topName` ("Photos/", "Photos/a.jpg", ...). Symbolic links are stored as links, never
// followed; sockets, pipes and devices are left out, and so are the folders `leftOut` (judged by
// the folder itself, whatever path leads to it). Blocks until the archive is written.
Result<void> zipFolder(const std::string& folder, const std::string& topName,
                       const std::string& archive, const std::vector<std::string>& leftOut = {});

}  // namespace tavlo::files
