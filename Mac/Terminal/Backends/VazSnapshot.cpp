#include "Mac/Terminal/Backends/VazSnapshot.h"

#include <cstring>
#include <thread>

#include <boost/asio/post.hpp>

#include "Mac/Core/AppLog.h"
#include "Mac/Terminal/Backends/SnapshotDecoder.h"
#include "Mac/Terminal/Backends/VtFormatter.h"

namespace tavlo {

void VazSnapshot::append(std::string_view bytes) {
  {
    std::lock_guard lock(mutex_);
    pending_.append(bytes);
  }
  cond_.notify_all();
}

void VazSnapshot::finish() {
  {
    std::lock_guard lock(mutex_);
    eof_ = true;
  }
  cond_.notify_all();
}

bool VazSnapshot::read(uint8_t* buffer, std::size_t capacity, std::size_t* count) {
  std::unique_lock lock(mutex_);
  cond_.wait(lock, [this] { return !pending_.empty() || eof_; });
  std::size_t n = std::min(pending_.size(), capacity);
  std::memcpy(buffer, pending_.data(), n);
  handed_.append(pending_, 0, n);
  pending_.erase(0, n);
  *count = n;
  return true;
}

VazSnapshot::Decoded VazSnapshot::decode() {
  vt::Reader reader;
  reader.user = this;
  reader.read = [](void* user, uint8_t* buffer, std::size_t capacity, std::size_t* count) {
    if (!user || !buffer || !count) return false;
    return static_cast<VazSnapshot*>(user)->read(buffer, capacity, count);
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

std::string VazSnapshot::rest(const std::optional<uint64_t>& consumed) {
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

void VazSnapshot::run(boost::asio::any_io_executor queue, Done done) {
  std::thread([self = shared_from_this(), queue = std::move(queue), done = std::move(done)] {
    Decoded decoded = self->decode();
    boost::asio::post(queue, [self, decoded = std::move(decoded), done = std::move(done)] {
      std::string rest = self->rest(decoded.consumed);
      done(decoded.rendered, std::move(rest));
    });
  }).detach();
}

}  // namespace tavlo
