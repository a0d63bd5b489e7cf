#pragma once

#include <optional>
#include <string_view>
#include <vector>

namespace tavlo {

// A QR code symbol as a square of modules, without its quiet zone. Drawing it (whole pixels per
// module, the quiet zone around it) is the view's job.
class QrCode {
 public:
  // The modules a reader needs left blank around a symbol, on each side.
  static constexpr int kQuietZone = 4;

  // The symbol of `text`'s bytes at the medium error-correction level (about 15 % recovery), in
  // the smallest version that holds them; nothing when no version does.
  static std::optional<QrCode> encode(std::string_view text);

  // Modules per side.
  int size() const { return size_; }
  // Whether the module in column `x`, row `y` (from the top left) is dark.
  bool dark(int x, int y) const { return modules_[std::size_t(y) * size_ + x]; }

  bool operator==(const QrCode&) const = default;

 private:
  QrCode(int size, std::vector<bool> modules) : size_(size), modules_(std::move(modules)) {}

  int size_;
  std::vector<bool> modules_;
};

}  // namespace tavlo
