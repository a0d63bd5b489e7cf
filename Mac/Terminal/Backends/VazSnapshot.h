#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

namespace tavlo {

// Renders the snapshot that a Vaz block's data stream begins with. The stream's bytes are handed
// in as they arrive; a task on the blocking pool decodes them (waiting for more when it runs dry),
// writes the decoded terminal out as VT sequences (the phone's replay), and reports, on the
// session's queue, the rendering and the rest: the stream's bytes that followed the snapshot,
// whether the decoder read them ahead or they arrived meanwhile.
//
// The object is its owner's handle: once the owner lets it go, the decoder sees the end of its
// input and the task ends, so no decoder outlives its session waiting for bytes that will never
// come. The members are called on the owner's queue; the input is shared with the task under a
// mutex of its own.
class VazSnapshot {
 public:
  // Lines of scrollback kept in the rendering.
  static constexpr std::size_t kScrollbackLines = 3000;
  // What the rendering restores beyond the cells: every extra the formatter has.
  static constexpr uint32_t kExtras = 0xFFE;

  using Done = std::function<void(std::optional<std::string> rendered, std::string rest)>;

  VazSnapshot();
  ~VazSnapshot();
  VazSnapshot(const VazSnapshot&) = delete;
  VazSnapshot& operator=(const VazSnapshot&) = delete;

  // Appends stream bytes for the decoder.
  void append(std::string_view bytes);
  // No more bytes will come: a decoder waiting for them sees the end of its input.
  void finish();

  // Starts decoding on the blocking pool and returns at once; `done` runs exactly once, on
  // `queue`, even when the owner has let the snapshot go by then.
  void run(boost::asio::any_io_executor queue, Done done);

 private:
  class Input;
  std::shared_ptr<Input> input_;
};

}  // namespace tavlo
