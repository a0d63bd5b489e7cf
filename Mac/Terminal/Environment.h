#pragma once

#include <map>
#include <string>
#include <vector>

namespace tavlo {

// This process's environment by name, for building a child's.
std::map<std::string, std::string> processEnvironment();
// As "NAME=value" entries.
std::vector<std::string> environmentEntries(const std::map<std::string, std::string>& vars);

}  // namespace tavlo
