#pragma once

#include <string>
#include <string_view>

#include "common/result.h"

struct stat;

// File-system steps of the file API that must not replace what is already there. Existence is
// tested without following symbolic links, and new entries are made with calls that fail rather
// than replace (O_EXCL, mkdir, symlink, renameat2 with RENAME_NOREPLACE): an entry that appears
// between the test and the change, or a dangling link at the destination, is never overwritten.
namespace tavlo::files {

// Whether anything, a dangling symbolic link included, is at `path`.
bool exists(const std::string& path);
// The system's description of an errno value.
std::string describe(int errnoValue);

// The target of the symbolic link at `path`, whose own status (lstat) is `info`.
Result<std::string> linkTarget(const std::string& path, const struct stat& info);

// The last component of an absolute path; "/" for the root.
std::string lastComponent(std::string_view path);
// The folder that holds `path`; "/" for the root and its entries.
std::string parentOf(std::string_view path);
// `folder` + "/" + `name`, with one slash after the root.
std::string childOf(std::string_view folder, std::string_view name);

// Moves `from` to `to`, failing with EEXIST when something is at `to`. Across file systems the
// entry is copied and the source removed afterwards.
Result<void> moveNoReplace(const std::string& from, const std::string& to);
// Copies `from` to `to` (a folder with everything in it; links as links; modes and times kept),
// failing with EEXIST when something is at `to`. A copy that fails part-way is removed again.
Result<void> copyNoReplace(const std::string& from, const std::string& to);

// Whether `path` is `folder` or lies inside it, once both are resolved to their real paths.
bool isSameOrInside(const std::string& path, const std::string& folder);

}  // namespace tavlo::files
