#pragma once

#include <optional>
#include <string>

class QImage;

namespace tavlo {

// One JPEG of `image` at `quality` (0 to 1, the lossy-compression quality); nothing when it
// cannot be encoded. Stateless; callable from any thread.
std::optional<std::string> jpegData(const QImage& image, double quality);
// One PNG of `image`, alpha kept; nothing when it cannot be encoded.
std::optional<std::string> pngData(const QImage& image);

}  // namespace tavlo
