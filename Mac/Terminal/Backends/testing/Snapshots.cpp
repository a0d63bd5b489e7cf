/*
 * Builds snapshot byte streams and checks what was rendered from them. writeSnapshot() frames a
 * header and a run of records, each made by snapshotRecord(), while screenDifference() plays pages
 * and rendered bytes into two separate terminals and reports the first mismatch.
 */
#include "Mac/Terminal/Backends/testing/Snapshots.h"

#include "Mac/Terminal/Backends/SnapshotDecoder.h"
#include "Mac/Terminal/Backends/VtTerminal.h"

namespace tavlo::testing {
namespace {

// Lowest byte first, higher bits dropped: 80 in two bytes is 50 00 in hex.
void putLE(std::string& out, uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

}  // namespace

std::string snapshotRecord(unsigned char kind, std::string_view payload) {
  std::string record(1, static_cast<char>(kind));
  putLE(record, static_cast<uint32_t>(payload.size()), 4);
  record.append(payload);
  // The checksum covers kind, length and payload, so it is computed before its own four bytes are
  // appended.
  putLE(record, vt::crc32c(record), 4);
  return record;
}

std::string writeSnapshot(int cols, int rows, const std::vector<std::string>& pages) {
  std::string out(vt::snapshot::kMagic);
  putLE(out, vt::snapshot::kVersion, 2);
  putLE(out, 0, 2);
  std::string size;
  putLE(size, static_cast<uint32_t>(cols), 2);
  putLE(size, static_cast<uint32_t>(rows), 2);
  out += snapshotRecord(vt::snapshot::kReady, size);
  for (const auto& page : pages) out += snapshotRecord(vt::snapshot::kPage, page);
  out += snapshotRecord(vt::snapshot::kFinish, "");
  return out;
}

std::string screenDifference(std::string_view rendered, int cols, int rows,
                             const std::vector<std::string>& pages) {
  auto source = vt::Terminal::make(cols, rows);
  auto copy = vt::Terminal::make(cols, rows);
  if (!source || !copy) return "no terminal of that size";
  for (const auto& page : pages) source->write(page);
  copy->write(rendered);
  for (int row = 0; row < rows; ++row) {
    for (int col = 0; col < cols; ++col) {
      auto a = source->cell(row, col);
      auto b = copy->cell(row, col);
      // A written space and an untouched blank look alike, so both become empty; the cells' other
      // fields must still match.
      if (a.chars == U" ") a.chars.clear();
      if (b.chars == U" ") b.chars.clear();
      if (a != b) return "cell at row " + std::to_string(row) + ", column " + std::to_string(col);
    }
  }
  // Identical cells can still hide a misplaced cursor, which would put later output elsewhere.
  if (source->cursor().row != copy->cursor().row || source->cursor().col != copy->cursor().col)
    return "cursor";
  return "";
}

}  // namespace tavlo::testing
