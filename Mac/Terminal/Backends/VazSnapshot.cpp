#include "Mac/Terminal/Backends/VazSnapshot.h"

#include <condition_variable>
#include <cstring>
#include <mutex>

#include <boost/asio/post.hpp>

#include "Mac/Core/AppLog.h"
#include "Mac/Core/Runtime.h"
#include "Mac/Terminal/Backends/SnapshotDecoder.h"
#include "Mac/Terminal/Backends/VtFormatter.h"

namespace tavlo {
namespace {

struct Decoded {
  std::optional<std::string> rendered;
  std::optional<uint64_t> consumed;
};

}  // namespace

// The stream's bytes between the owner's queue and the decoding task. `pending` (not yet handed
// to the decoder), `handed` (handed, kept until the decoder says how many the snapshot took) and
// `eof` are touched only under `mutex`.
class VazSnapshot::Input {
 public:
  void append(std::string_view bytes) {
    {
      std::lock_guard lock(mutex_);
      pending_.append(bytes);
    }
    cond_.notify_all();
  }

  void finish() {
    {
      std::lock_guard lock(mutex_);
      eof_ = true;
    }
    cond_.notify_all();
  }

  // The decoder's reader: waits for bytes (or the end), then hands over at most `capacity`.
  bool read(uint8_t* buffer, std::size_t capacity, std::size_t* count) {
    std::unique_lock lock(mutex_);
    cond_.wait(lock, [this] { return !pending_.empty() || eof_; });
    std::size_t n = std::min(pending_.size(), capacity);
    std::memcpy(buffer, pending_.data(), n);
    handed_.append(pending_, 0, n);
    pending_.erase(0, n);
    *count = n;
    return true;
  }

  // Decodes and renders, pulling bytes through read(); on the calling thread.
  Decoded decode() {
    vt::Reader reader;
    reader.user = this;
    reader.read = [](void* user, uint8_t* buffer, std::size_t capacity, std::size_t* count) {
      if (!user || !buffer || !count) return false;
      return static_cast<Input*>(user)->read(buffer, capacity, count);
    };
    vt::SnapshotDecoder decoder(reader);
    std::unique_ptr<vt::Terminal> terminal;
    vt::Result result = decoder.decode(terminal);
    if (result != vt::kSuccess || !terminal) {
      log("vaz: snapshot couldn't be decoded (" + std::to_string(static_cast<int>(result)) + ")");
      return {};
    }
    uint64_t consumed = decoder.consumed();
    terminal->setScrollbackLimit(kScrollbackLines);
    vt::Formatter formatter(*terminal);
    formatter.setExtras(kExtras);
    return {formatter.format(), consumed};
  }

  // Once decoding has returned: the rest, and the buffers emptied for good.
  std::string rest(const std::optional<uint64_t>& consumed) {
    std::string out;
    {
      std::lock_guard lock(mutex_);
      if (consumed) {
        if (*consumed < handed_.size()) out = handed_.substr(*consumed);
        out += pending_;
      }
      pending_.clear();
      handed_.clear();
      eof_ = true;
    }
    cond_.notify_all();
    return out;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cond_;
  std::string pending_;
  std::string handed_;
  bool eof_ = false;
};

VazSnapshot::VazSnapshot() : input_(std::make_shared<Input>()) {}

VazSnapshot::~VazSnapshot() {
  input_->finish();
}

void VazSnapshot::append(std::string_view bytes) {
  input_->append(bytes);
}

void VazSnapshot::finish() {
  input_->finish();
}

void VazSnapshot::run(boost::asio::any_io_executor queue, Done done) {
  Runtime::detached([input = input_, queue = std::move(queue), done = std::move(done)]() mutable {
    Decoded decoded = input->decode();
    boost::asio::post(queue, [input, decoded = std::move(decoded), done = std::move(done)] {
      std::string rest = input->rest(decoded.consumed);
      done(decoded.rendered, std::move(rest));
    });
  });
}

}  // namespace tavlo
