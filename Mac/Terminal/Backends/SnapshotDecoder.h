#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "Mac/Terminal/Backends/VtTerminal.h"

namespace tavlo::vt {

// The snapshot of a terminal that a Vaz block's data stream begins with:
//   envelope  "VZSN", format version (u16, little-endian, 1), flags (u16, 0)
//   records   kind (u8), payload length (u32 LE), payload, CRC32C of kind, length and payload (u32
//   LE)
// READY comes first and gives the terminal's size (cols u16 LE, rows u16 LE); each PAGE carries
// VT bytes replayed in order into that terminal; FINISH (empty) ends the snapshot. Whatever
// follows FINISH is no longer the snapshot's.
namespace snapshot {
inline constexpr std::string_view kMagic = "VZSN";
inline constexpr uint16_t kVersion = 1;
inline constexpr std::size_t kEnvelopeSize = 8;
inline constexpr std::size_t kRecordHeader = 5;
inline constexpr std::size_t kChecksumSize = 4;
enum Kind : uint8_t { kReady = 1, kPage = 2, kFinish = 3 };
// A record's payload above this is refused.
inline constexpr std::size_t kMaxRecord = 16u << 20;
}  // namespace snapshot

// CRC-32C (Castagnoli), continuing from `crc`.
uint32_t crc32c(std::string_view bytes, uint32_t crc = 0);

enum Result : int {
  kSuccess = 0,
  kOutOfMemory = 1,
  kInvalidValue = 2,
  kBadEnvelope = 3,
  kBadChecksum = 4,
  kBadRecord = 5,
  kTruncated = 6,
  kReadFailed = 7,
};

// Where the decoder's bytes come from: `read` fills at most `capacity` bytes of `buffer`, stores
// how many in `count` (0 at the end of the input), and returns false when it cannot read.
using ReaderFn = bool (*)(void* user, uint8_t* buffer, std::size_t capacity, std::size_t* count);
struct Reader {
  ReaderFn read = nullptr;
  void* user = nullptr;
};

// Decodes one snapshot pulled through a reader. It reads in blocks, so it may take bytes beyond
// the snapshot's end; consumed() tells where the snapshot ended. Runs on whatever thread calls it.
class SnapshotDecoder {
 public:
  static constexpr std::size_t kReadSize = 65536;

  explicit SnapshotDecoder(Reader reader) : reader_(reader) {}

  // Pulls bytes until FINISH and returns the terminal the pages drew; on kSuccess `terminal` is
  // set, on any failure it is left empty.
  Result decode(std::unique_ptr<Terminal>& terminal);
  // The bytes of the source that belong to the snapshot: through FINISH's checksum after a
  // success; before that, the bytes taken so far.
  uint64_t consumed() const { return consumed_; }

 private:
  // Makes `want` bytes available after `consumed_`; a failure or kSuccess.
  Result need(std::size_t want);

  Reader reader_;
  std::string buffer_;  // bytes read and not yet consumed
  uint64_t consumed_ = 0;
};

}  // namespace tavlo::vt
