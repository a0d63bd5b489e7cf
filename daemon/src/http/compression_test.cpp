/*
 * Checks the gzip decisions on their own and then the whole middleware around a handler that gives
 * a fixed response. Responses are built by hand, with a body held whole or streamed from a queue
 * of pieces, and respond() runs the middleware to its end. Compressed output is unpacked again
 * with zlib and compared with the input, so the tests don't depend on the exact compressed bytes.
 */
#include "daemon/src/http/compression.h"

#include <zlib.h>

#include <deque>

#include <gtest/gtest.h>

#include "daemon/src/core/testing/run_to_end.h"

namespace tavlod::http {
namespace {

std::string gunzip(std::string_view data) {
  z_stream stream{};
  // 15 window bits plus 16 accept only the gzip format, so bare deflate or zlib data would fail.
  inflateInit2(&stream, 15 + 16);
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = uInt(data.size());
  std::string out;
  char buffer[4096];
  int result = Z_OK;
  // Runs until inflate reports something other than progress. Input that is cut short ends with an
  // error code and not Z_STREAM_END, so a member without its trailer fails the check below.
  while (result == Z_OK) {
    stream.next_out = reinterpret_cast<Bytef*>(buffer);
    stream.avail_out = sizeof buffer;
    result = inflate(&stream, Z_NO_FLUSH);
    out.append(buffer, sizeof buffer - stream.avail_out);
  }
  inflateEnd(&stream);
  EXPECT_EQ(result, Z_STREAM_END);
  return out;
}

// Hands out its pieces in order and then an empty one for the end. An empty string within the
// queue would be taken for the end as well.
class Pieces : public BodyStream {
 public:
  explicit Pieces(std::deque<std::string> pieces) : pieces_(std::move(pieces)) {}
  asio::awaitable<tavlo::Result<std::string>> read() override {
    if (pieces_.empty()) co_return std::string();
    auto piece = std::move(pieces_.front());
    pieces_.pop_front();
    co_return piece;
  }

 private:
  std::deque<std::string> pieces_;
};

Response respond(Response response, std::string accept_encoding) {
  Request request;
  request.method = "GET";
  request.path = "/";
  // An empty value stands for a request without the header, not for an empty header.
  if (!accept_encoding.empty()) request.headers.add("Accept-Encoding", accept_encoding);
  // Copies the response out through a reference to the parameter. That holds because run_to_end
  // finishes the coroutine before this function returns, while the request and the handler still
  // exist.
  Handler handler = [&response](Request&) -> asio::awaitable<Response> { co_return response; };
  return testing::run_to_end(compression()(request, handler));
}

Response typed(std::string content_type, std::string body) {
  Response response;
  if (!content_type.empty()) response.headers.add("content-type", content_type);
  response.body = std::move(body);
  return response;
}

TEST(AcceptsGzip, ReadsTheCodingsAndWeights) {
  struct Case {
    const char* header;
    bool accepted;
  };
  // The coding must match as a whole word, so "gzipped" is no gzip. The weights 0.000 and 0.001
  // lie on either side of refusal.
  for (auto c :
       {Case{"gzip", true}, Case{"deflate, GZIP;q=0.5", true}, Case{"br, x-gzip", true},
        Case{"gzip;q=0", false}, Case{"gzip; q=0.000", false}, Case{"gzip;q=0.001", true},
        Case{"identity", false}, Case{"*", false}, Case{"", false}, Case{"gzipped", false}}) {
    EXPECT_EQ(accepts_gzip(c.header), c.accepted) << c.header;
  }
}

TEST(IsCompressible, JudgesSizeTypeAndRange) {
  std::string big(200, 'a');
  struct Case {
    std::string type;
    std::size_t size;
    bool compressible;
  };
  // 31 and 32 bytes mark the two sides of the size limit. "Image/png" passes as compressible
  // because types are compared with their case, and a missing type doesn't prevent compression.
  for (const auto& c :
       {Case{"application/json", 200, true}, Case{"application/json", 31, false},
        Case{"application/json", 32, true}, Case{"", 200, true}, Case{"image/png", 200, false},
        Case{"image/svg+xml", 200, true}, Case{"Image/png", 200, true},
        Case{"application/grpc", 200, false}, Case{"application/grpc-web+proto", 200, true},
        Case{"text/event-stream", 200, false}}) {
    EXPECT_EQ(is_compressible(typed(c.type, std::string(c.size, 'a'))), c.compressible)
        << c.type << " " << c.size;
  }
  auto ranged = typed("application/zip", big);
  ranged.headers.add("content-range", "bytes 0-199/1000");
  EXPECT_FALSE(is_compressible(ranged));
  auto encoded = typed("text/plain", big);
  encoded.headers.add("Content-Encoding", "br");
  EXPECT_FALSE(is_compressible(encoded));

  // A streamed body is judged by its declared length; without a usable one it counts as large.
  Response streamed;
  // Without any pieces, since the decision rests on the headers and never reads the stream.
  streamed.body_stream = std::make_shared<Pieces>(std::deque<std::string>{});
  EXPECT_TRUE(is_compressible(streamed));
  streamed.headers.set("content-length", "20");
  EXPECT_FALSE(is_compressible(streamed));
  // The second character is the letter o, so the value doesn't parse and is treated like a missing
  // length.
  streamed.headers.set("content-length", "2o");
  EXPECT_TRUE(is_compressible(streamed));
}

TEST(Compression, CompressesLargeRepliesForClientsThatAcceptGzip) {
  // 10 + 190 + 2 = 202 bytes, well above the limit of 32, while the small reply below has 13 and
  // must come back without even a Vary header.
  std::string json = "{\"items\":[" + std::string(190, '1') + "]}";
  auto small = respond(typed("application/json", R"({"error":"x"})"), "gzip");
  EXPECT_EQ(small.body, R"({"error":"x"})");
  EXPECT_FALSE(small.headers.contains("vary"));
  EXPECT_FALSE(small.headers.contains("content-encoding"));

  auto plain = respond(typed("application/json", json), "");
  EXPECT_EQ(plain.body, json);
  EXPECT_EQ(plain.headers.get("vary"), "accept-encoding");
  EXPECT_FALSE(plain.headers.contains("content-encoding"));

  auto large = typed("application/json", json);
  large.headers.add("cache-control", "no-store");
  large.headers.add("accept-ranges", "bytes");
  // Already present in another spelling, so the middleware has to recognise it without regard to
  // case and leave a single entry.
  large.headers.add("Vary", "Accept-Encoding");
  auto compressed = respond(large, "gzip, deflate");
  EXPECT_EQ(compressed.headers.get("content-encoding"), "gzip");
  EXPECT_FALSE(compressed.headers.contains("accept-ranges"));
  EXPECT_EQ(compressed.headers.get("cache-control"), "no-store");
  int vary_count = 0;
  for (const auto& [name, value] : compressed.headers) vary_count += iequals(name, "vary");
  EXPECT_EQ(vary_count, 1);
  EXPECT_EQ(gunzip(compressed.body), json);
}

TEST(Compression, CompressesAStreamedBodyAsItGoes) {
  std::deque<std::string> pieces;
  std::string whole;
  for (int i = 0; i < 50; ++i) {
    // Neighbouring pieces have different letters, so a lost or swapped piece changes the result.
    // Together they make 500,000 bytes, which takes many reads of the source.
    pieces.push_back(std::string(10'000, char('a' + i % 26)));
    whole += pieces.back();
  }
  Response response;
  response.headers.add("content-length", std::to_string(whole.size()));
  response.body_stream = std::make_shared<Pieces>(pieces);
  auto compressed = respond(response, "gzip");
  EXPECT_FALSE(compressed.headers.contains("content-length"));
  // Takes the stream by value, so the coroutine itself keeps it alive while it waits.
  auto collect = [](std::shared_ptr<BodyStream> body) -> asio::awaitable<std::string> {
    std::string all;
    for (;;) {
      auto piece = co_await body->read();
      // An error ends the collecting too; the data so far then lacks its end, and unpacking it
      // fails the test.
      if (!piece || piece->empty()) co_return all;
      all += *piece;
    }
  };
  EXPECT_EQ(gunzip(testing::run_to_end(collect(compressed.body_stream))), whole);
}

}  // namespace
}  // namespace tavlod::http
