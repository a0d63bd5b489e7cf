/*
 * Compresses responses on their way out of a handler. The middleware runs the handler first,
 * judges its response, marks it as varying by encoding, and only then looks at whether the client
 * takes gzip. A whole body goes through one GzipEncoder in a single finishing call, while a
 * streamed body is wrapped in a GzipBody that pulls from the source and compresses each time it is
 * read.
 */
#include "daemon/src/http/compression.h"

#include <zlib.h>

#include <memory>

namespace tavlod::http {

namespace {

constexpr std::size_t kMinimumSize = 32;
constexpr std::size_t kOutputPiece = 64 * 1024;

// Returns a view into the same characters, so the result is valid only as long as the text behind
// it.
std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// One gzip member written piece by piece.
class GzipEncoder {
 public:
  // A constructor can't return an error, so a failed setup is remembered in `ready_`: update()
  // then reports it and the destructor has nothing to release.
  GzipEncoder() {
    // 15 window bits plus 16: a gzip header and trailer around the deflate data.
    ready_ = deflateInit2(&stream_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8,
                          Z_DEFAULT_STRATEGY) == Z_OK;
  }
  ~GzipEncoder() {
    if (ready_) deflateEnd(&stream_);
  }
  // A copy would share zlib's internal state, and both destructors would then free it.
  GzipEncoder(const GzipEncoder&) = delete;
  GzipEncoder& operator=(const GzipEncoder&) = delete;

  // Compresses `input`; with `finish` also ends the member. Fails only when zlib does.
  tavlo::Result<std::string> update(std::string_view input, bool finish) {
    if (!ready_) return tavlo::Error{"gzip encoder unavailable"};
    std::string output;
    // zlib's input pointer isn't const by default, but deflate only reads from it.
    stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
    stream_.avail_in = uInt(input.size());
    int flush = finish ? Z_FINISH : Z_NO_FLUSH;
    // Each round adds 64 KiB of room and cuts off what deflate left unused. Output of 150 KiB
    // takes three rounds: 64, 64 and 22.
    for (;;) {
      std::size_t used = output.size();
      output.resize(used + kOutputPiece);
      stream_.next_out = reinterpret_cast<Bytef*>(output.data() + used);
      stream_.avail_out = uInt(kOutputPiece);
      int result = deflate(&stream_, flush);
      output.resize(used + kOutputPiece - stream_.avail_out);
      if (result == Z_STREAM_END) break;
      // Z_BUF_ERROR only says that no progress was possible, as when the round before used up the
      // input and exactly filled its room. The next line then ends the loop.
      if (result != Z_OK && result != Z_BUF_ERROR) return tavlo::Error{"gzip encoding failed"};
      // Room left over with no input remaining means deflate has nothing more to hand out for now;
      // a full buffer may mean there is more, so the loop goes on.
      if (stream_.avail_in == 0 && stream_.avail_out != 0) break;
    }
    return output;
  }

 private:
  z_stream stream_{};
  bool ready_ = false;
};

class GzipBody final : public BodyStream {
 public:
  explicit GzipBody(std::shared_ptr<BodyStream> source) : source_(std::move(source)) {}

  asio::awaitable<tavlo::Result<std::string>> read() override {
    // An empty piece means the end, so pieces that compress to nothing yet are not returned.
    while (!finished_) {
      auto piece = co_await source_->read();
      if (!piece) co_return piece.error();
      // The source's empty piece becomes a last call with no input that finishes the member. That
      // call yields at least the trailer, so the end is sent before this stream reports its own;
      // later reads don't touch the source again.
      finished_ = piece->empty();
      auto compressed = encoder_.update(*piece, finished_);
      if (!compressed) co_return compressed.error();
      if (!compressed->empty()) co_return std::move(*compressed);
    }
    co_return std::string();
  }

 private:
  std::shared_ptr<BodyStream> source_;
  GzipEncoder encoder_;
  bool finished_ = false;
};

// Looks through each Vary header and each item in it, so "Origin, Accept-Encoding" counts and no
// second entry is added.
bool names_accept_encoding(const Headers& headers) {
  for (const auto& [name, value] : headers) {
    if (!iequals(name, "vary")) continue;
    std::string_view rest = value;
    while (!rest.empty()) {
      std::size_t comma = rest.find(',');
      if (iequals(trim(rest.substr(0, comma)), "accept-encoding")) return true;
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }
  }
  return false;
}

}  // namespace

// The first gzip item that isn't refused decides; a refused one only moves on to the next. A lone
// "*" doesn't count as gzip.
bool accepts_gzip(std::string_view accept_encoding) {
  while (!accept_encoding.empty()) {
    std::size_t comma = accept_encoding.find(',');
    std::string_view item = accept_encoding.substr(0, comma);
    accept_encoding =
        comma == std::string_view::npos ? std::string_view() : accept_encoding.substr(comma + 1);
    std::size_t semicolon = item.find(';');
    std::string_view coding = trim(item.substr(0, semicolon));
    if (!iequals(coding, "gzip") && !iequals(coding, "x-gzip")) continue;
    if (semicolon == std::string_view::npos) return true;
    std::string_view parameter = trim(item.substr(semicolon + 1));
    if (parameter.size() < 2 || (parameter[0] != 'q' && parameter[0] != 'Q') ||
        parameter[1] != '=') {
      return true;
    }
    // q=0, q=0.0, q=0.000: refused; any other weight accepts.
    std::string_view weight = trim(parameter.substr(2));
    // Zero is recognised by its characters, without parsing a number: "0.000" has only zeros and a
    // dot, while the 1 in "0.001" makes it an acceptance. An empty weight accepts too.
    bool zero = !weight.empty() && weight.find_first_not_of("0.") == std::string_view::npos &&
                weight.front() == '0';
    if (!zero) return true;
  }
  return false;
}

bool is_compressible(const Response& response) {
  if (response.websocket) return false;
  if (response.headers.contains("content-encoding") || response.headers.contains("content-range")) {
    return false;
  }
  // A stream is judged by its declared length alone; a missing or unreadable length counts as
  // large enough.
  if (!response.body_stream) {
    if (response.body.size() < kMinimumSize) return false;
  } else if (auto declared = response.headers.get("content-length")) {
    auto length = parse_content_length(*declared);
    if (length && *length < kMinimumSize) return false;
  }
  std::string_view type = response.headers.get("content-type").value_or("");
  // gRPC-Web shares the plain gRPC prefix, so it has to be excepted by name. The type comparisons
  // here are case-sensitive.
  if (type.starts_with("application/grpc") && !type.starts_with("application/grpc-web")) {
    return false;
  }
  if (type.starts_with("image/") && !type.starts_with("image/svg+xml")) return false;
  // GzipBody doesn't flush between pieces, so a compressed event could wait inside zlib until more
  // data came.
  return !type.starts_with("text/event-stream");
}

Middleware compression() {
  return [](Request& request, const Handler& next) -> asio::awaitable<Response> {
    // Read before the handler runs, since the handler gets the request by a non-const reference
    // and may change it.
    bool accepted = accepts_gzip(request.headers.get("accept-encoding").value_or(""));
    Response response = co_await next(request);
    if (!is_compressible(response)) co_return response;
    // Added even when this client gets the plain body, so that a shared cache doesn't hand one
    // client's form to another.
    if (!names_accept_encoding(response.headers)) response.headers.add("vary", "accept-encoding");
    if (!accepted) co_return response;
    response.headers.set("content-encoding", "gzip");
    // Both headers describe the uncompressed body: its length and its byte offsets no longer fit
    // what is sent.
    response.headers.remove("content-length");
    response.headers.remove("accept-ranges");
    if (response.body_stream) {
      response.body_stream = std::make_shared<GzipBody>(std::move(response.body_stream));
    } else {
      GzipEncoder encoder;
      auto compressed = encoder.update(response.body, true);
      // A whole body can still turn into an error status here. For a stream, a failure shows up
      // only in a later read.
      if (!compressed) co_return Response{500};
      response.body = std::move(*compressed);
    }
    co_return response;
  };
}

}  // namespace tavlod::http
