/*
 * Drives an nghttp2 client session over a blocking TLS socket, all on the caller's thread.
 * connect() does the TCP and TLS handshakes, compares the pin and queues the settings; exchange()
 * then submits requests and alternates between flush(), which writes what the session has queued,
 * and SSL_read(), whose bytes go back into the session. The session's callbacks find their
 * StreamState through the stream's user data and fill in the reply. A short receive timeout on the
 * socket lets the loops look at their deadlines. Once an exchange is cut short, the connection is
 * marked broken and carries no further requests.
 */
#include "tests/phone/h2_client.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>

#include <nghttp2/nghttp2.h>
#include <openssl/ssl.h>

namespace tavlo::phone {

namespace {

// How long one read waits before the client looks at its deadline again.
constexpr timeval kReadTick{0, 100 * 1000};
// Bounds each blocking socket write, and also each read during the handshake, until connect()
// lowers the receive timeout to kReadTick.
constexpr timeval kWriteLimit{30, 0};

// One request in flight and what has come back for it. nghttp2 holds a raw pointer to it as stream
// user data, so it must stay at its address until the stream closes or the pointer is cleared.
struct StreamState {
  Http2Client::Request request;
  uint64_t body_sent = 0;
  HttpReply reply;
  uint64_t body_received = 0;
  bool cancelled = false;
  bool done = false;
  std::optional<std::string> failure;
};

}  // namespace

// Owns the connection's resources. Each may still be unset, so connect() can return at any step
// and leave the cleanup to the destructor. The descriptor is closed separately because
// SSL_set_fd() does not hand its ownership to the SSL object.
struct Http2Client::Impl {
  ~Impl() {
    if (session) nghttp2_session_del(session);
    if (ssl) SSL_free(ssl);
    if (context) SSL_CTX_free(context);
    if (fd >= 0) ::close(fd);
  }

  int fd = -1;
  SSL_CTX* context = nullptr;
  SSL* ssl = nullptr;
  nghttp2_session* session = nullptr;
  std::string pin;
  // Set when an exchange ends early, even by a timeout; later exchanges then fail without touching
  // the socket.
  bool broken = false;
  std::map<int32_t, StreamState*> streams;

  bool write_all(const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      int n = SSL_write(ssl, bytes.data() + done, int(bytes.size() - done));
      if (n <= 0) return false;
      done += std::size_t(n);
    }
    return true;
  }

  // Sends whatever the session has queued.
  bool flush() {
    // nghttp2 hands out its output in small chunks that stay valid only until the next call, so
    // they are copied together and written in batches of about 64 KiB instead of one TLS write per
    // frame.
    std::string batch;
    for (;;) {
      const uint8_t* data = nullptr;
      ssize_t n = nghttp2_session_mem_send(session, &data);
      if (n < 0) return false;
      if (n > 0) batch.append(reinterpret_cast<const char*>(data), std::size_t(n));
      if ((n == 0 || batch.size() >= 64 * 1024) && !batch.empty()) {
        if (!write_all(batch)) return false;
        batch.clear();
      }
      // Zero means that nothing can be sent now, not that every body is finished: data held back
      // by flow control comes out of a later flush(), once the server has widened the window.
      if (n == 0) return true;
    }
  }

  static StreamState* state(nghttp2_session* session, int32_t id) {
    return static_cast<StreamState*>(nghttp2_session_get_stream_user_data(session, id));
  }

  static int on_header(nghttp2_session* session, const nghttp2_frame* frame, const uint8_t* name,
                       size_t name_length, const uint8_t* value, size_t value_length, uint8_t,
                       void*) {
    auto* stream = state(session, frame->hd.stream_id);
    // Streams whose user data was cleared after a broken exchange are ignored, here and in the
    // other receiving callbacks.
    if (!stream) return 0;
    std::string field(reinterpret_cast<const char*>(name), name_length);
    std::string text(reinterpret_cast<const char*>(value), value_length);
    if (field == ":status") {
      stream->reply.status = unsigned(std::stoul(text));
    } else {
      stream->reply.headers.emplace_back(std::move(field), std::move(text));
    }
    return 0;
  }

  static int on_data(nghttp2_session* session, uint8_t, int32_t id, const uint8_t* data,
                     size_t length, void*) {
    auto* stream = state(session, id);
    if (!stream) return 0;
    std::string_view piece(reinterpret_cast<const char*>(data), length);
    if (stream->request.sink) {
      stream->request.sink(piece);
    } else {
      stream->reply.body += piece;
    }
    stream->body_received += length;
    const auto& cancel_after = stream->request.cancel_after;
    // Checked after the whole piece is counted, so more than the limit can arrive: with a limit of
    // 100000 and pieces of 16384 bytes, the seventh piece brings the count to 114688 and triggers
    // the reset. The reset is only queued here and goes out with the next flush(); the flag stops
    // pieces arriving meanwhile from queueing another.
    if (cancel_after && !stream->cancelled && stream->body_received >= *cancel_after) {
      stream->cancelled = true;
      nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
    }
    return 0;
  }

  static int on_close(nghttp2_session* session, int32_t id, uint32_t error_code, void*) {
    auto* stream = state(session, id);
    if (!stream) return 0;
    stream->done = true;
    // The client's own CANCEL has a nonzero code too, so a request ended by `cancel_after` yields
    // an error and not a reply. A status of 0 means that the stream closed without any response
    // headers.
    if (error_code != NGHTTP2_NO_ERROR || stream->reply.status == 0) {
      stream->failure = "the stream was reset with code " + std::to_string(error_code);
    }
    return 0;
  }

  // Called by nghttp2 from within flush() whenever flow control allows more body. A body of 40000
  // bytes asked for in steps of 16384 goes out as 16384, 16384 and 7232 bytes, with the end flag
  // set on the third call.
  static ssize_t read_body(nghttp2_session* session, int32_t id, uint8_t* buffer, size_t length,
                           uint32_t* flags, nghttp2_data_source*, void*) {
    auto* stream = state(session, id);
    const auto& request = stream->request;
    uint64_t total = request.generated_length ? *request.generated_length : request.body.size();
    std::size_t n = std::size_t(std::min<uint64_t>(length, total - stream->body_sent));
    if (request.generated_length) {
      request.fill(stream->body_sent, reinterpret_cast<char*>(buffer), n);
    } else {
      std::memcpy(buffer, request.body.data() + stream->body_sent, n);
    }
    stream->body_sent += n;
    // The flag goes with the last bytes, so no extra call is needed; a generated length of 0 sets
    // it on the first call.
    if (stream->body_sent == total) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return ssize_t(n);
  }
};

Http2Client::Http2Client(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Http2Client::~Http2Client() = default;

Result<std::unique_ptr<Http2Client>> Http2Client::connect(uint16_t port, Options options) {
  auto impl = std::make_unique<Impl>();
  impl->fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(impl->fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    return Error{"connect: " + std::string(std::strerror(errno))};
  }
  ::setsockopt(impl->fd, SOL_SOCKET, SO_RCVTIMEO, &kWriteLimit, sizeof kWriteLimit);
  ::setsockopt(impl->fd, SOL_SOCKET, SO_SNDTIMEO, &kWriteLimit, sizeof kWriteLimit);

  impl->context = SSL_CTX_new(TLS_client_method());
  // The phone trusts the Mac by its pin, not by a certificate authority.
  SSL_CTX_set_verify(impl->context, SSL_VERIFY_NONE, nullptr);
  std::string wire;
  // ALPN wants each name behind a length byte, so "h2" becomes the three bytes 2, 'h', '2'. A name
  // must therefore fit in 255 bytes.
  for (const auto& protocol : options.alpn) wire += char(protocol.size()) + protocol;
  SSL_CTX_set_alpn_protos(impl->context, reinterpret_cast<const unsigned char*>(wire.data()),
                          unsigned(wire.size()));
  impl->ssl = SSL_new(impl->context);
  SSL_set_fd(impl->ssl, impl->fd);
  if (SSL_connect(impl->ssl) != 1) return Error{"TLS handshake failed"};
  impl->pin = peer_pin(impl->ssl);
  // Compared before the session exists, so a mismatch ends the connection before any HTTP/2 bytes
  // are sent. Without an expected pin, any certificate is accepted and its pin is just kept for
  // server_pin().
  if (options.pin && *options.pin != impl->pin) {
    return Error{"the server's pin " + impl->pin + " is not the expected " + *options.pin};
  }
  ::setsockopt(impl->fd, SOL_SOCKET, SO_RCVTIMEO, &kReadTick, sizeof kReadTick);

  nghttp2_session_callbacks* callbacks = nullptr;
  nghttp2_session_callbacks_new(&callbacks);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, Impl::on_header);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, Impl::on_data);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, Impl::on_close);
  nghttp2_option* option = nullptr;
  nghttp2_option_new(&option);
  // Nothing else hands received bytes back to the windows, so with this option they shrink until
  // the server has to stop.
  if (!options.acknowledge) nghttp2_option_set_no_auto_window_update(option, 1);
  // Sends header lists of any size, so tests can see what the server does with them.
  nghttp2_option_set_max_send_header_block_length(option, 1024 * 1024);
  nghttp2_session_client_new2(&impl->session, callbacks, impl.get(), option);
  nghttp2_option_del(option);
  nghttp2_session_callbacks_del(callbacks);
  const nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, uint32_t(options.window)},
      {NGHTTP2_SETTINGS_MAX_FRAME_SIZE, options.max_frame_size},
  };
  nghttp2_submit_settings(impl->session, NGHTTP2_FLAG_NONE, settings, std::size(settings));
  // The setting above applies to streams only. The connection's own window starts at 65535 bytes
  // and has to be raised separately, or it would hold back all streams together long before a 16
  // MiB stream window was used up.
  nghttp2_session_set_local_window_size(impl->session, NGHTTP2_FLAG_NONE, 0, options.window);
  if (!impl->flush()) return Error{"sending the connection preface failed"};
  return std::unique_ptr<Http2Client>(new Http2Client(std::move(impl)));
}

std::vector<Result<HttpReply>> Http2Client::exchange(std::vector<Request> requests,
                                                     std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  // Sized once and never grown, because nghttp2 keeps the address of each element.
  std::vector<StreamState> states(requests.size());
  for (std::size_t i = 0; i < requests.size(); ++i) {
    auto& stream = states[i];
    stream.request = std::move(requests[i]);
    const auto& request = stream.request;
    // The pseudo-headers come first, as HTTP/2 requires them before all regular fields.
    std::vector<std::pair<std::string, std::string>> fields{{":method", request.method},
                                                            {":scheme", "https"},
                                                            {":authority", "127.0.0.1"},
                                                            {":path", request.target}};
    for (const auto& [name, value] : request.headers) fields.emplace_back(name, value);
    std::vector<nghttp2_nv> nva;
    // Runs after `fields` is complete, since growing it could move the strings these entries point
    // into. nghttp2 copies names and values on submission, so both vectors may go at the end of
    // the round.
    for (auto& [name, value] : fields) {
      nva.push_back(nghttp2_nv{reinterpret_cast<uint8_t*>(name.data()),
                               reinterpret_cast<uint8_t*>(value.data()), name.size(), value.size(),
                               NGHTTP2_NV_FLAG_NONE});
    }
    // Without a provider the request ends with its headers. A generated length of 0 still counts
    // as a body and ends with an empty data frame.
    bool has_body = request.generated_length || !request.body.empty();
    nghttp2_data_provider provider{};
    provider.read_callback = Impl::read_body;
    int32_t id = nghttp2_submit_request(impl_->session, nullptr, nva.data(), nva.size(),
                                        has_body ? &provider : nullptr, &stream);
    // A refused request fails alone; the others still run.
    if (id < 0) {
      stream.done = true;
      stream.failure = std::string("submitting the request failed: ") + nghttp2_strerror(id);
    }
  }

  auto all_done = [&] {
    return std::all_of(states.begin(), states.end(), [](const StreamState& s) { return s.done; });
  };
  // Holds the reason for stopping early and, by being non-empty, marks the connection as unusable.
  std::string ended;
  char buffer[64 * 1024];
  while (!all_done() && ended.empty()) {
    // Flushing comes before each read because received frames can queue answers, such as
    // acknowledgements and window updates, that the server may be waiting for.
    if (impl_->broken || !impl_->flush()) {
      ended = "the connection failed";
      break;
    }
    if (!nghttp2_session_want_read(impl_->session) && !nghttp2_session_want_write(impl_->session)) {
      ended = "the server ended the connection";
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      ended = "timed out";
      break;
    }
    int n = SSL_read(impl_->ssl, buffer, sizeof buffer);
    if (n > 0) {
      if (nghttp2_session_mem_recv(impl_->session, reinterpret_cast<uint8_t*>(buffer),
                                   std::size_t(n)) < 0) {
        ended = "the server broke the protocol";
      }
      continue;
    }
    // When the receive timeout passes without data, OpenSSL reports WANT_READ, and the loop goes
    // round to check the deadline. Any other error means the connection is over.
    if (SSL_get_error(impl_->ssl, n) != SSL_ERROR_WANT_READ)
      ended = "the server closed the connection";
  }
  if (!ended.empty()) impl_->broken = true;

  std::vector<Result<HttpReply>> replies;
  // Streams that finished before the connection broke keep their own result: if one of three was
  // done at the time limit, the caller gets one reply and two "timed out" errors.
  for (auto& stream : states) {
    if (stream.failure) {
      replies.emplace_back(Error{*stream.failure});
    } else if (!stream.done) {
      replies.emplace_back(Error{ended});
    } else {
      replies.emplace_back(std::move(stream.reply));
    }
  }
  // Streams still open point at `states`; a connection cut short is not used again.
  if (!ended.empty()) {
    auto next = int32_t(nghttp2_session_get_next_stream_id(impl_->session));
    // Client streams have odd numbers, so a next id of 7 clears 1, 3 and 5. Without this, the
    // session would keep pointers into `states`, which is destroyed on return.
    for (int32_t id = 1; id < next; id += 2) {
      nghttp2_session_set_stream_user_data(impl_->session, id, nullptr);
    }
  }
  return replies;
}

Result<HttpReply> Http2Client::request(std::string_view method, std::string_view target,
                                       const HeaderList& headers, std::string_view body) {
  Request request;
  request.method = std::string(method);
  request.target = std::string(target);
  request.headers = headers;
  request.body = std::string(body);
  std::vector<Request> one;
  one.push_back(std::move(request));
  // exchange() gives one result per request, so there is a front element even on failure.
  return std::move(exchange(std::move(one)).front());
}

bool Http2Client::wait_until_closed(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  char buffer[16 * 1024];
  while (std::chrono::steady_clock::now() < deadline) {
    // Pending answers are still sent while waiting, so the server does not close merely for lack
    // of them. A connection already marked broken counts as closed.
    if (impl_->broken || !impl_->flush()) return true;
    if (!nghttp2_session_want_read(impl_->session) && !nghttp2_session_want_write(impl_->session)) {
      return true;
    }
    int n = SSL_read(impl_->ssl, buffer, sizeof buffer);
    if (n > 0) {
      // Bytes that break the protocol end the wait as a close does.
      if (nghttp2_session_mem_recv(impl_->session, reinterpret_cast<uint8_t*>(buffer),
                                   std::size_t(n)) < 0) {
        return true;
      }
      continue;
    }
    if (SSL_get_error(impl_->ssl, n) != SSL_ERROR_WANT_READ) return true;
  }
  return false;
}

std::string Http2Client::alpn() const {
  const unsigned char* data = nullptr;
  unsigned length = 0;
  SSL_get0_alpn_selected(impl_->ssl, &data, &length);
  // OpenSSL keeps ownership of the name, so it is copied; without a chosen protocol the length
  // stays 0.
  return std::string(reinterpret_cast<const char*>(data), length);
}

std::string Http2Client::server_pin() const {
  return impl_->pin;
}

}  // namespace tavlo::phone
