/*
 * Builds a kSystem Error from an errno, without prefix or colon when `what` is empty.
 */
#include "common/result.h"

#include <cstring>

namespace tavlo {

Error system_error(const std::string& what, int errno_value) {
  std::string text = std::strerror(errno_value);
  return Error{what.empty() ? text : what + ": " + text, errno_value, Error::Kind::kSystem};
}

}  // namespace tavlo
