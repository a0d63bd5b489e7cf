#pragma once

#include <optional>

#include "platform/defaults/plist.h"

namespace tavlo {

// A screen's place in the saved away state ("x" and "y" of each "layout" entry): a whole number,
// signed, since a screen left of or above the main one lies at negative coordinates.
platform::Plist savedCoordinate(double value);
// A saved coordinate as a number: an integer (read as signed) or a real; 0 when it is absent or of
// another type; nothing for a value this system could not have written (not finite, or beyond 32
// bits), which is not to be applied.
std::optional<double> savedCoordinateValue(const std::optional<platform::Plist>& value);

}  // namespace tavlo
