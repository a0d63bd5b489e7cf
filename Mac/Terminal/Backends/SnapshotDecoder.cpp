/*
 * Turns bytes pulled from a reader callback into a Terminal, checking each record before acting on
 * it. decode() takes the envelope, then loops over records: need() tops up buffer_, the checksum
 * is compared, and the payload creates the terminal or is written into it. Handled bytes leave the
 * front of buffer_ as consumed_ grows by the same amount, so buffer_ always starts at that offset
 * of the source.
 */
#include "Mac/Terminal/Backends/SnapshotDecoder.h"

#include <array>

namespace tavlo::vt {
namespace {

constexpr std::array<uint32_t, 256> kCrcTable = [] {
  std::array<uint32_t, 256> table{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t crc = i;
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (crc & 1 ? 0x82F63B78u : 0);
    table[i] = crc;
  }
  return table;
}();

uint32_t le32(std::string_view bytes) {
  return static_cast<uint32_t>(static_cast<uint8_t>(bytes[0])) |
         static_cast<uint32_t>(static_cast<uint8_t>(bytes[1])) << 8 |
         static_cast<uint32_t>(static_cast<uint8_t>(bytes[2])) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(bytes[3])) << 24;
}

uint16_t le16(std::string_view bytes) {
  return static_cast<uint16_t>(static_cast<uint8_t>(bytes[0]) | static_cast<uint8_t>(bytes[1])
                                                                    << 8);
}

}  // namespace

uint32_t crc32c(std::string_view bytes, uint32_t crc) {
  // Inverting on entry undoes the inversion on return, so passing an earlier result as `crc`
  // continues it as if both pieces were one.
  crc = ~crc;
  for (char c : bytes) crc = kCrcTable[(crc ^ static_cast<uint8_t>(c)) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

Result SnapshotDecoder::need(std::size_t want) {
  std::array<uint8_t, kReadSize> block;
  while (buffer_.size() < want) {
    std::size_t count = 0;
    if (!reader_.read || !reader_.read(reader_.user, block.data(), block.size(), &count))
      return kReadFailed;
    if (count == 0) return kTruncated;
    buffer_.append(reinterpret_cast<const char*>(block.data()), std::min(count, block.size()));
  }
  return kSuccess;
}

Result SnapshotDecoder::decode(std::unique_ptr<Terminal>& terminal) {
  terminal.reset();
  if (Result result = need(snapshot::kEnvelopeSize); result != kSuccess) return result;
  std::string_view envelope(buffer_.data(), snapshot::kEnvelopeSize);
  if (!envelope.starts_with(snapshot::kMagic) || le16(envelope.substr(4)) != snapshot::kVersion)
    return kBadEnvelope;
  buffer_.erase(0, snapshot::kEnvelopeSize);
  consumed_ += snapshot::kEnvelopeSize;

  // Kept local until FINISH, so a failure midway drops the partial terminal and leaves the
  // caller's pointer empty.
  std::unique_ptr<Terminal> drawn;
  for (;;) {
    if (Result result = need(snapshot::kRecordHeader); result != kSuccess) return result;
    auto kind = static_cast<uint8_t>(buffer_[0]);
    std::size_t length = le32(std::string_view(buffer_).substr(1));
    // Comes before the checksum can be checked, so a damaged length cannot make need() buffer
    // gigabytes.
    if (length > snapshot::kMaxRecord) return kBadRecord;
    std::size_t whole = snapshot::kRecordHeader + length + snapshot::kChecksumSize;
    if (Result result = need(whole); result != kSuccess) return result;
    // These views are taken after the last need(), since appending may move the storage of
    // buffer_, and they hold only until the erase below.
    std::string_view record(buffer_.data(), whole);
    std::string_view payload = record.substr(snapshot::kRecordHeader, length);
    if (crc32c(record.substr(0, snapshot::kRecordHeader + length)) !=
        le32(record.substr(snapshot::kRecordHeader + length)))
      return kBadChecksum;
    switch (kind) {
      case snapshot::kReady:
        // A second READY is refused. The payload bytes 50 00 18 00 (hex) give 80 columns and 24
        // rows.
        if (drawn || length != 4) return kBadRecord;
        drawn = Terminal::make(le16(payload), le16(payload.substr(2)));
        if (!drawn) return kInvalidValue;
        break;
      case snapshot::kPage:
        if (!drawn) return kBadRecord;
        drawn->write(payload);
        break;
      case snapshot::kFinish:
        if (!drawn) return kBadRecord;
        break;
      default:
        return kBadRecord;
    }
    buffer_.erase(0, whole);
    consumed_ += whole;
    if (kind == snapshot::kFinish) {
      terminal = std::move(drawn);
      return kSuccess;
    }
  }
}

}  // namespace tavlo::vt
