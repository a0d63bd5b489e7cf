#pragma once

class QCollator;

namespace tavlo {

// The order a file browser lists names in: runs of digits by their value ("a9" before "a10"),
// case ignored, in the user's language (English where the locale names none).
QCollator finderCollator();

}  // namespace tavlo
