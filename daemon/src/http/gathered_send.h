#pragma once

// A stream layer beneath TLS through which a large write leaves as many records in one send.

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace tavlod::http {

// The TLS stream hands the layer beneath it one record per write, and each write completes
// through the event loop: a download cost a send and a wait for readiness per 16 KiB. This layer
// passes those writes through unchanged, except inside `write_gathered`, which encrypts up to
// kGatherBytes at once into a buffer of the layer's own and sends the records in one write.
//
// The TLS stream may write beneath a pending read (an alert, say) while a gathered write is under
// way; records must reach the wire in the order they were sealed, so such a write waits for the
// gathered send, and a gathered write waits for writes already begun. Not thread-safe: the
// connection's tasks share one strand.
// `NextLayer` is a Beast TCP stream.
template <class NextLayer>
class GatheringStream {
 public:
  // Plaintext sealed and sent in one go: sixteen full records.
  static constexpr std::size_t kGatherBytes = 256 * 1024;

  using next_layer_type = NextLayer;
  using lowest_layer_type = typename NextLayer::socket_type;
  using executor_type = typename NextLayer::executor_type;

  explicit GatheringStream(NextLayer&& next)
      : next_(std::move(next)),
        idle_(next_.get_executor(), boost::asio::steady_timer::time_point::max()) {}

  executor_type get_executor() noexcept { return next_.get_executor(); }
  NextLayer& next_layer() noexcept { return next_; }
  const NextLayer& next_layer() const noexcept { return next_; }
  lowest_layer_type& lowest_layer() noexcept { return next_.socket(); }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return next_.async_read_some(buffers, std::forward<Token>(token));
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return boost::asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
        WriteSome<ConstBuffers>{*this, buffers}, token, next_);
  }

  // The TLS stream's synchronous writes, which only `write_gathered` makes: they are kept for
  // the gathered send. Anything else fails rather than block the thread.
  template <class ConstBuffers>
  std::size_t write_some(const ConstBuffers& buffers, boost::system::error_code& ec) {
    if (!gathering_) {
      ec = boost::asio::error::operation_not_supported;
      return 0;
    }
    ec = {};
    return gathered_.append(buffers);
  }
  // A sealing that would need to read first (none does with renegotiation off) fails.
  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers&, boost::system::error_code& ec) {
    ec = boost::asio::error::would_block;
    return 0;
  }

  // Writes `data` through `tls`, whose next layer is this one.
  template <class TlsStream>
  boost::asio::awaitable<boost::system::error_code> write_gathered(TlsStream& tls,
                                                                   boost::asio::const_buffer data) {
    constexpr auto kAwait = boost::asio::as_tuple(boost::asio::use_awaitable);
    while (data.size() > 0) {
      while (writing_ > 0 || flushing_) {
        co_await idle_.async_wait(kAwait);
        auto state = co_await boost::asio::this_coro::cancellation_state;
        if (state.cancelled() != boost::asio::cancellation_type::none) {
          co_return boost::asio::error::operation_aborted;
        }
      }
      std::size_t n = std::min(data.size(), kGatherBytes);
      boost::system::error_code ec;
      gathering_ = true;
      boost::asio::write(tls, boost::asio::const_buffer(data.data(), n), ec);
      gathering_ = false;
      if (ec) {
        gathered_.clear();
        co_return ec;
      }
      flushing_ = true;
      auto [send_ec, sent] = co_await boost::asio::async_write(next_, gathered_.data(), kAwait);
      flushing_ = false;
      gathered_.clear();
      idle_.cancel();
      if (send_ec) co_return send_ec;
      data += n;
    }
    co_return boost::system::error_code();
  }

 private:
  template <class ConstBuffers>
  struct WriteSome {
    GatheringStream& stream;
    ConstBuffers buffers;
    enum class Step { kStart, kWait, kWrite } step = Step::kStart;

    template <class Self>
    void operator()(Self& self, boost::system::error_code ec = {}, std::size_t n = 0) {
      switch (step) {
        case Step::kStart:
          // Counted from the start, so that a gathered write cannot overtake records sealed
          // before it.
          ++stream.writing_;
          break;
        case Step::kWait:
          if (self.cancelled() != boost::asio::cancellation_type::none) {
            return finish(self, boost::asio::error::operation_aborted, 0);
          }
          break;
        case Step::kWrite:
          return finish(self, ec, n);
      }
      if (stream.flushing_) {
        step = Step::kWait;
        stream.idle_.async_wait(std::move(self));
        return;
      }
      step = Step::kWrite;
      stream.next_.async_write_some(buffers, std::move(self));
    }

    template <class Self>
    void finish(Self& self, boost::system::error_code ec, std::size_t n) {
      if (--stream.writing_ == 0) stream.idle_.cancel();
      self.complete(ec, n);
    }
  };

  // Sealed records waiting for the send. Unlike a string it grows without filling its room with
  // zeros first, which cost as much as the copy into it; it keeps its room between sends.
  class Records {
   public:
    template <class ConstBuffers>
    std::size_t append(const ConstBuffers& buffers) {
      std::size_t n = boost::asio::buffer_size(buffers);
      if (n > capacity_ - size_) {
        std::size_t capacity = std::max(size_ + n, 2 * capacity_);
        auto bigger = std::make_unique_for_overwrite<char[]>(capacity);
        if (size_ > 0) std::memcpy(bigger.get(), bytes_.get(), size_);
        bytes_ = std::move(bigger);
        capacity_ = capacity;
      }
      std::size_t copied =
          boost::asio::buffer_copy(boost::asio::buffer(bytes_.get() + size_, n), buffers);
      size_ += copied;
      return copied;
    }
    boost::asio::const_buffer data() const { return {bytes_.get(), size_}; }
    void clear() { size_ = 0; }

   private:
    std::unique_ptr<char[]> bytes_;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
  };

  NextLayer next_;
  // Never expires: cancelled to wake whoever waits for the layer to be idle.
  boost::asio::steady_timer idle_;
  Records gathered_;
  // Pass-through writes begun and not completed, including those waiting for a gathered send.
  std::size_t writing_ = 0;
  bool gathering_ = false;
  bool flushing_ = false;
};

}  // namespace tavlod::http
