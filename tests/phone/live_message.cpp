/*
 * Splits a live-channel message into its topic and inflated payload, working on the whole message
 * in memory and returning nothing unless the DEFLATE stream reaches its end.
 */
#include "tests/phone/live_message.h"

#include <zlib.h>

namespace tavlo::phone {

std::optional<LiveMessage> read_live_message(std::string_view bytes) {
  if (bytes.empty()) return std::nullopt;
  // The cast keeps lengths above 127 from turning negative. With a first byte of 3, the topic is
  // bytes 1 to 3 and the compressed data starts at byte 4.
  std::size_t length = static_cast<unsigned char>(bytes[0]);
  if (bytes.size() < 1 + length) return std::nullopt;
  LiveMessage message{std::string(bytes.substr(1, length)), {}};
  std::string_view compressed = bytes.substr(1 + length);

  z_stream stream{};
  if (inflateInit2(&stream, -15) != Z_OK) return std::nullopt;  // raw: no zlib header
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
  stream.avail_in = uInt(compressed.size());
  char buffer[16384];
  int status = Z_OK;
  // Each turn drains up to 16384 bytes. Truncated input ends the loop as well: once inflate can
  // make no progress it returns Z_BUF_ERROR instead of Z_OK.
  while (status == Z_OK) {
    stream.next_out = reinterpret_cast<Bytef*>(buffer);
    stream.avail_out = sizeof buffer;
    status = inflate(&stream, Z_NO_FLUSH);
    message.payload.append(buffer, sizeof buffer - stream.avail_out);
  }
  inflateEnd(&stream);
  if (status != Z_STREAM_END) return std::nullopt;
  return message;
}

}  // namespace tavlo::phone
