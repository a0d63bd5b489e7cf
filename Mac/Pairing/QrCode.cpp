#include "Mac/Pairing/QrCode.h"

#include <memory>

#include <qrencode.h>

namespace tavlo {

std::optional<QrCode> QrCode::encode(std::string_view text) {
  // Version 0 lets the library pick the smallest version that fits.
  std::unique_ptr<QRcode, decltype(&QRcode_free)> symbol(
      QRcode_encodeData(int(text.size()), reinterpret_cast<const unsigned char*>(text.data()), 0,
                        QR_ECLEVEL_M),
      &QRcode_free);
  if (!symbol || symbol->width <= 0) return std::nullopt;
  int size = symbol->width;
  std::vector<bool> modules(std::size_t(size) * size);
  // Bit 0 of each byte is the module's colour (1 is dark); the other bits say what the module is
  // part of.
  for (std::size_t i = 0; i < modules.size(); ++i) modules[i] = symbol->data[i] & 1;
  return QrCode(size, std::move(modules));
}

}  // namespace tavlo
