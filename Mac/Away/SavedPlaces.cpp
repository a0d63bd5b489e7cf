#include "Mac/Away/SavedPlaces.h"

#include <cmath>
#include <cstdint>
#include <limits>

namespace tavlo {

platform::Plist savedCoordinate(double value) {
  // Property-list integers are 64-bit two's complement, written signed; a negative double turned
  // straight into an unsigned integer would be undefined.
  return platform::Plist::integer(uint64_t(int64_t(std::llround(value))));
}

std::optional<double> savedCoordinateValue(const std::optional<platform::Plist>& value) {
  double number = 0;
  if (value) {
    if (auto whole = value->integerValue()) {
      number = double(int64_t(*whole));
    } else if (auto real = value->realValue()) {
      number = *real;
    }
  }
  if (!std::isfinite(number) || std::abs(std::round(number)) > std::numeric_limits<int32_t>::max())
    return std::nullopt;
  return number;
}

}  // namespace tavlo
