#pragma once

// The two short texts the phone shows for a process's working folder, and the path comparison
// they rest on.

#include <string>
#include <string_view>

namespace tavlod::devtools {

// Whether `path` is `folder` or lies inside it, compared by whole components.
bool is_within(std::string_view path, std::string_view folder);

// `path` as the phone shows it: "~/" and the rest when it lies in the home folder by whole
// components (the home folder itself is "~/"), otherwise unchanged. HOME is read on every call.
std::string display_path(std::string_view path);

// The project `folder` belongs to: the last name of the nearest folder from `folder` up to (not
// including) the home folder, or the root, that holds a ".git" entry; without one, `folder`'s own
// last name (or `display_path` of it when it has none).
std::string project_name(std::string_view folder);

}  // namespace tavlod::devtools
