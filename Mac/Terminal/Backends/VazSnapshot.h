#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

namespace tavlo {

// Renders the snapshot that a Vaz block's data stream begins with. The stream's bytes are handed
// in as they arrive; a thread of its own decodes them (waiting for more when it runs dry), writes
// the decoded terminal out as VT sequences (the phone's replay), and reports, on the session's
// queue, the rendering and the rest: the stream's bytes that followed the snapshot, whether the
// decoder read them ahead or they arrived meanwhile.
//
// `pending`, `handed` and `eof` are shared by the queue and the decoder's thread and touched only
// under `mutex_`.
class VazSnapshot : public std::enable_shared_from_this<VazSnapshot> {
 public:
  // Lines of scrollback kept in the rendering.
  static constexpr std::size_t kScrollbackLines = 3000;
  // What the rendering restores beyond the cells: every extra the formatter has.
  static constexpr uint32_t kExtras = 0xFFE;

  using Done = std::function<void(std::optional<std::string> rendered, std::string rest)>;

  // Appends stream bytes for the decoder.
  void append(std::string_view bytes);
  // No more bytes will come: a decoder waiting for them sees the end of its input.
  void finish();

  // Starts the decoder's thread and returns at once; `done` runs exactly once, on `queue`.
  void run(boost::asio::any_io_executor queue, Done done);

  // The decoder's reader: waits for bytes (or the end), then hands over at most `capacity`.
  bool read(uint8_t* buffer, std::size_t capacity, std::size_t* count);
  struct Decoded {
    std::optional<std::string> rendered;
    std::optional<uint64_t> consumed;
  };
  // Decodes and renders, pulling bytes through read(); on the calling thread.
  Decoded decode();

 private:
  // On the queue, once decode() has returned: the rest, and the buffers emptied for good.
  std::string rest(const std::optional<uint64_t>& consumed);

  std::mutex mutex_;
  std::condition_variable cond_;
  std::string pending_;
  std::string handed_;
  bool eof_ = false;
};

}  // namespace tavlo
