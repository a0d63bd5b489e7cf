#pragma once

// A stream layer over TLS that starts each gathered write with a full record.

#include <array>
#include <cstddef>
#include <utility>

#include <boost/asio/buffer.hpp>

namespace tavlod::http {

// The TLS stream encrypts only the first buffer of each write, so a gathered write whose first
// buffer is small sends that buffer as a record (and a packet) of its own: a WebSocket frame's
// header of 2 to 10 bytes went out alone ahead of every large message. This layer copies the
// start of such a write, up to one record's worth, into a buffer of its own, so the header
// travels in the same record as the start of its payload; a write whose first buffer already
// fills a record, or that has only one buffer, passes through without a copy.
//
// Not thread-safe: one write at a time, as on any stream. A WebSocket over it needs its teardown
// (see http1.cpp).
template <class NextLayer>
class FullRecordStream {
 public:
  // The most plaintext one TLS record carries.
  static constexpr std::size_t kRecordBytes = 16 * 1024;

  using next_layer_type = NextLayer;
  using executor_type = typename NextLayer::executor_type;

  explicit FullRecordStream(NextLayer&& next) : next_(std::move(next)) {}

  executor_type get_executor() noexcept { return next_.get_executor(); }
  NextLayer& next_layer() noexcept { return next_; }
  const NextLayer& next_layer() const noexcept { return next_; }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return next_.async_read_some(buffers, std::forward<Token>(token));
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    namespace asio = boost::asio;
    asio::const_buffer first = *asio::buffer_sequence_begin(buffers);
    std::size_t total = asio::buffer_size(buffers);
    if (first.size() >= kRecordBytes || first.size() == total) {
      return next_.async_write_some(first, std::forward<Token>(token));
    }
    std::size_t staged = asio::buffer_copy(asio::buffer(staging_), buffers);
    return next_.async_write_some(asio::const_buffer(staging_.data(), staged),
                                  std::forward<Token>(token));
  }

 private:
  NextLayer next_;
  std::array<char, kRecordBytes> staging_;
};

}  // namespace tavlod::http
