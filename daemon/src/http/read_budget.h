#pragma once

// A stream layer that gives each WebSocket message a budget of bytes off the wire.

#include <cstddef>
#include <optional>
#include <utility>

#include <boost/asio/compose.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>

namespace tavlod::http {

// A message's size limit counts its payload only, so a message of empty frames never reaches it:
// 100,000 empty continuations keep a read going, and its connection busy, for as long as they
// come. Beneath the WebSocket, this layer counts the bytes read since `set_budget` and fails reads
// once they have passed it, with `exhausted` set so that the WebSocket can say why.
//
// Not thread-safe: one read at a time, as on any stream. A WebSocket over it needs its teardown
// (see http1.cpp).
template <class NextLayer>
class ReadBudgetStream {
 public:
  using next_layer_type = NextLayer;
  using executor_type = typename NextLayer::executor_type;

  template <class... Args>
  explicit ReadBudgetStream(Args&&... args) : next_(std::forward<Args>(args)...) {}

  executor_type get_executor() noexcept { return next_.get_executor(); }
  NextLayer& next_layer() noexcept { return next_; }
  const NextLayer& next_layer() const noexcept { return next_; }

  // From now on, `bytes` may arrive before reads fail; nothing: no limit.
  void set_budget(std::optional<std::size_t> bytes) {
    budget_ = bytes;
    spent_ = 0;
  }
  // Whether a read failed because the budget was spent.
  bool exhausted() const { return exhausted_; }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return boost::asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
        ReadSome<MutableBuffers>{*this, buffers}, token, next_);
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return next_.async_write_some(buffers, std::forward<Token>(token));
  }

 private:
  template <class MutableBuffers>
  struct ReadSome {
    ReadBudgetStream& stream;
    MutableBuffers buffers;
    enum class Step { kStart, kRead, kRefuse } step = Step::kStart;

    template <class Self>
    void operator()(Self& self, boost::system::error_code ec = {}, std::size_t n = 0) {
      switch (step) {
        case Step::kStart:
          if (stream.budget_ && stream.spent_ >= *stream.budget_) {
            stream.exhausted_ = true;
            // Never completed inside the call that started it.
            step = Step::kRefuse;
            boost::asio::post(stream.get_executor(), std::move(self));
            return;
          }
          step = Step::kRead;
          stream.next_.async_read_some(buffers, std::move(self));
          return;
        case Step::kRead:
          stream.spent_ += n;
          self.complete(ec, n);
          return;
        case Step::kRefuse:
          self.complete(boost::asio::error::message_size, 0);
          return;
      }
    }
  };

  NextLayer next_;
  std::optional<std::size_t> budget_;
  std::size_t spent_ = 0;
  bool exhausted_ = false;
};

}  // namespace tavlod::http
