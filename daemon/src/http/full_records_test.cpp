#include "daemon/src/http/full_records.h"

#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/append.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

namespace tavlod::http {
namespace {

namespace asio = boost::asio;

// Takes in each write only the first buffer, whole, as the TLS stream does, and keeps what it
// was given.
class FirstBufferStream {
 public:
  struct Write {
    std::string bytes;
    const void* start;
  };
  using executor_type = asio::io_context::executor_type;

  explicit FirstBufferStream(asio::io_context& io) : io_(&io) {}
  executor_type get_executor() noexcept { return io_->get_executor(); }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    asio::const_buffer first = *asio::buffer_sequence_begin(buffers);
    writes.push_back(
        {std::string(static_cast<const char*>(first.data()), first.size()), first.data()});
    return asio::post(
        *io_, asio::append(std::forward<Token>(token), boost::system::error_code(), first.size()));
  }
  template <class Buffers, class Token>
  auto async_read_some(const Buffers&, Token&& token) {
    return asio::post(
        *io_, asio::append(std::forward<Token>(token), boost::system::error_code(asio::error::eof),
                           std::size_t{0}));
  }

  std::vector<Write> writes;

 private:
  asio::io_context* io_;
};

std::string pattern(std::size_t n, char from) {
  std::string out(n, '\0');
  for (std::size_t i = 0; i < n; ++i) out[i] = char(from + i % 26);
  return out;
}

struct GatherCase {
  const char* name;
  std::size_t head;
  std::size_t body;
  // The sizes of the writes the stream beneath sees, in order.
  std::vector<std::size_t> writes;
  // Whether each of those writes is made from the caller's own memory (no copy).
  std::vector<bool> in_place;
};

void PrintTo(const GatherCase& c, std::ostream* out) {
  *out << c.name;
}

class FullRecords : public ::testing::TestWithParam<GatherCase> {};

TEST_P(FullRecords, StartEachGatheredWriteWithAFullRecord) {
  const GatherCase& c = GetParam();
  std::string head = pattern(c.head, 'A');
  std::string body = pattern(c.body, 'a');

  asio::io_context io;
  FullRecordStream<FirstBufferStream> stream{FirstBufferStream(io)};
  boost::system::error_code result = asio::error::would_block;
  std::size_t written = 0;
  std::vector<asio::const_buffer> gathered;
  if (c.head) gathered.push_back(asio::buffer(head));
  gathered.push_back(asio::buffer(body));
  asio::async_write(stream, gathered, [&](boost::system::error_code ec, std::size_t n) {
    result = ec;
    written = n;
  });
  io.run();

  ASSERT_FALSE(result);
  EXPECT_EQ(written, c.head + c.body);
  const auto& writes = stream.next_layer().writes;
  ASSERT_EQ(writes.size(), c.writes.size());
  std::string arrived;
  auto inside = [](const void* at, const std::string& memory) {
    auto* p = static_cast<const char*>(at);
    return p >= memory.data() && p < memory.data() + memory.size();
  };
  for (std::size_t i = 0; i < writes.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(writes[i].bytes.size(), c.writes[i]);
    EXPECT_EQ(inside(writes[i].start, head) || inside(writes[i].start, body), c.in_place[i]);
    arrived += writes[i].bytes;
  }
  EXPECT_EQ(arrived, head + body);
}

INSTANTIATE_TEST_SUITE_P(
    All, FullRecords,
    ::testing::Values(
        // A large message's frame header travels with the first 16 KiB of its payload, and the
        // rest goes out from the caller's memory.
        GatherCase{"LargeMessage", 10, 60'000, {16'384, 60'010 - 16'384}, {false, true}},
        // A header that would leave the payload's first record short.
        GatherCase{"PayloadJustOverARecord", 4, 16'400, {16'384, 20}, {false, true}},
        // A small message goes out in one piece.
        GatherCase{"SmallMessage", 2, 300, {302}, {false}},
        // One buffer, of any size, is never copied.
        GatherCase{"OneBuffer", 0, 60'000, {60'000}, {true}},
        // A first buffer that fills a record on its own is written as it is.
        GatherCase{"LargeFirstBuffer", 20'000, 500, {20'000, 500}, {true, true}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tavlod::http
