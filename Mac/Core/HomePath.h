#pragma once

#include <string>
#include <string_view>

namespace tavlo {

// `path` with the home folder written as "~": "~" for the home folder itself, "~/rest" for a path
// inside it, and any other path unchanged. Only whole components count, so a sibling whose name
// merely extends the home folder's ("/home/bobby" beside "/home/bob") is not shortened.
std::string tildeHome(std::string_view path, std::string_view home);

}  // namespace tavlo
