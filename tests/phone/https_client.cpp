/*
 * Opens one loopback TCP connection, wraps it in TLS on request, and exchanges HTTP messages over
 * it with blocking Beast calls. Both connect functions first build an Impl and put either a TLS or
 * a plain stream in it; request() and exchange_raw() then write through whichever exists and leave
 * the reply to read_reply(). The read buffer stays in Impl between calls, because one socket read
 * can bring bytes beyond the reply being parsed. The TLS path computes the server's pin once,
 * right after the handshake, and compares it before a client is handed out.
 */
#include "tests/phone/https_client.h"

#include <sys/socket.h>
#include <sys/time.h>

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "common/crypto.h"
#include "common/encoding.h"

namespace tavlo::phone {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;

// The sizes are compared first because std::equal reads as many characters from `b` as `a` has.
bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // std::tolower is undefined for negative values, which a plain char above 127 may be,
           // hence the casts.
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

Result<tcp::socket> connect_loopback(asio::io_context& io, uint16_t port,
                                     const std::string& source = "") {
  tcp::socket socket(io);
  boost::system::error_code ec;
  if (!source.empty()) {
    auto address = asio::ip::make_address_v4(source, ec);
    // bind() needs an open socket, while connect() opens one by itself, so the socket is opened
    // explicitly just here. Port 0 lets the system pick the source port. Each step runs only if
    // the one before left `ec` clear.
    if (!ec) socket.open(tcp::v4(), ec);
    if (!ec) socket.bind(tcp::endpoint(address, 0), ec);
    if (ec) return Error{"bind to " + source + ": " + ec.message()};
  }
  socket.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), ec);
  if (ec) return Error{"connect: " + ec.message()};
  timeval timeout{30, 0};
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  return socket;
}

template <class Stream>
Result<HttpReply> read_reply(Stream& stream, beast::flat_buffer& buffer, bool head) {
  boost::system::error_code ec;
  http::response_parser<http::string_body> parser;
  // Lifts Beast's default limit on body size, so that a large reply is not reported as a read
  // error.
  parser.body_limit(boost::none);
  // A HEAD reply may announce a `content-length` without sending a body; unless told to skip it,
  // the parser would wait for bytes that never come.
  parser.skip(head);
  http::read(stream, buffer, parser, ec);
  if (ec) return Error{"read: " + ec.message()};
  HttpReply reply;
  auto& message = parser.get();
  reply.status = message.result_int();
  // A field sent twice becomes two entries, in the order the parser holds them.
  for (const auto& field : message) {
    reply.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  reply.body = std::move(message.body());
  return reply;
}

}  // namespace

std::optional<std::string> HttpReply::header(std::string_view name) const {
  for (const auto& [field, value] : headers) {
    if (same_name(field, name)) return value;
  }
  return std::nullopt;
}

// Re-encodes the peer's certificate as DER and lets certificate_pin() do the rest, so a pin taken
// from a connection and one taken from a certificate's bytes are computed alike.
std::string peer_pin(SSL* ssl) {
  X509* cert = SSL_get1_peer_certificate(ssl);
  if (!cert) return "";
  unsigned char* der = nullptr;
  // Given a null pointer, i2d_X509 allocates the output itself, so it must be released with
  // OPENSSL_free. The DER is a copy, which is why the certificate can be freed before it is used.
  int length = i2d_X509(cert, &der);
  X509_free(cert);
  if (length <= 0) return "";
  std::string bytes(reinterpret_cast<char*>(der), std::size_t(length));
  OPENSSL_free(der);
  return certificate_pin(bytes).value_or("");
}

std::optional<std::string> certificate_pin(std::string_view certificate_der) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(certificate_der.data());
  X509* cert = d2i_X509(nullptr, &bytes, long(certificate_der.size()));
  if (!cert) return std::nullopt;
  // Borrowed from `cert`: it must not be freed, and `cert` has to outlive its use.
  EVP_PKEY* key = X509_get0_pubkey(cert);
  std::optional<std::string> pin;
  unsigned char* point = nullptr;
  if (key && EVP_PKEY_is_a(key, "EC")) {
    std::size_t length = EVP_PKEY_get1_encoded_public_key(key, &point);
    // An uncompressed point is the byte 0x04 and two coordinates: 1 + 2 * 32 = 65 bytes for P-256.
    // A P-384 key gives 1 + 2 * 48 = 97 bytes and so no pin.
    if (length == 65 && point[0] == 0x04) {
      pin = sha256_hex(std::string_view(reinterpret_cast<char*>(point), length));
    }
    OPENSSL_free(point);
  }
  X509_free(cert);
  return pin;
}

// Members are destroyed in reverse order, so `io` and `tls_context` must stay declared before the
// streams that use them. Just one of `tls` and `plain` is set once a connect function has
// succeeded.
struct HttpsClient::Impl {
  asio::io_context io;
  std::optional<ssl::context> tls_context;
  std::unique_ptr<ssl::stream<tcp::socket>> tls;
  std::unique_ptr<tcp::socket> plain;
  beast::flat_buffer buffer;
  std::string pin;

  // Calls `fn` with the stream in use. The lambda is instantiated for both stream types and must
  // return the same type for each, or the deduced return type fails to compile.
  template <class Fn>
  auto with_stream(Fn fn) {
    if (tls) return fn(*tls);
    return fn(*plain);
  }
};

HttpsClient::HttpsClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpsClient::~HttpsClient() = default;

Result<std::unique_ptr<HttpsClient>> HttpsClient::connect_tls(uint16_t port, TlsOptions options) {
  auto impl = std::make_unique<Impl>();
  // The socket keeps referring to `io`, which therefore already sits in its final place on the
  // heap.
  auto socket = connect_loopback(impl->io, port, options.source);
  if (!socket) return socket.error();
  impl->tls_context.emplace(ssl::context::tls_client);
  SSL_CTX* ctx = impl->tls_context->native_handle();
  SSL_CTX_set_min_proto_version(ctx, options.min_version);
  SSL_CTX_set_max_proto_version(ctx, options.max_version);
  // The phone trusts the Mac by its pin, not by a certificate authority.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  if (!options.alpn.empty()) {
    std::string wire;
    // ALPN's wire form puts a length byte before each name: "http/1.1" becomes the byte 8 and its
    // eight characters. A name must thus be 1 to 255 bytes long.
    for (const auto& protocol : options.alpn) wire += char(protocol.size()) + protocol;
    SSL_CTX_set_alpn_protos(ctx, reinterpret_cast<const unsigned char*>(wire.data()),
                            unsigned(wire.size()));
  }
  impl->tls = std::make_unique<ssl::stream<tcp::socket>>(std::move(*socket), *impl->tls_context);
  boost::system::error_code ec;
  impl->tls->handshake(ssl::stream_base::client, ec);
  if (ec) return Error{"TLS handshake: " + ec.message()};
  impl->pin = peer_pin(impl->tls->native_handle());
  // With no usable certificate the pin is "", which differs from any real expected pin and is
  // refused too. Returning here destroys `impl` and with it the connection.
  if (options.pin && *options.pin != impl->pin) {
    return Error{"the server's pin " + impl->pin + " is not the expected " + *options.pin};
  }
  return std::unique_ptr<HttpsClient>(new HttpsClient(std::move(impl)));
}

Result<std::unique_ptr<HttpsClient>> HttpsClient::connect_plain(uint16_t port) {
  auto impl = std::make_unique<Impl>();
  auto socket = connect_loopback(impl->io, port);
  if (!socket) return socket.error();
  impl->plain = std::make_unique<tcp::socket>(std::move(*socket));
  return std::unique_ptr<HttpsClient>(new HttpsClient(std::move(impl)));
}

Result<HttpReply> HttpsClient::request(std::string_view method, std::string_view target,
                                       const HeaderList& headers, std::string_view body) {
  http::request<http::string_body> out;
  out.method_string(method);
  out.target(target);
  // Beast writes the version as major times ten plus minor, so 11 is HTTP/1.1.
  out.version(11);
  bool has_host = false;
  for (const auto& [name, value] : headers) {
    has_host = has_host || same_name(name, "host");
    // insert() adds rather than replaces, so a caller can send the same header twice.
    out.insert(name, value);
  }
  if (!has_host) out.set(http::field::host, "127.0.0.1");
  // prepare_payload() sets `content-length` from the body, replacing one the caller gave. POST and
  // PUT go through it even when empty, to send `content-length: 0`; a GET without a body keeps the
  // caller's headers untouched.
  if (!body.empty() || method == "POST" || method == "PUT") {
    out.body() = std::string(body);
    out.prepare_payload();
  }
  return impl_->with_stream([&](auto& stream) -> Result<HttpReply> {
    boost::system::error_code ec;
    http::write(stream, out, ec);
    if (ec) return Error{"write: " + ec.message()};
    return read_reply(stream, impl_->buffer, method == "HEAD");
  });
}

Result<HttpReply> HttpsClient::exchange_raw(std::string_view bytes, std::chrono::seconds wait) {
  return impl_->with_stream([&](auto& stream) -> Result<HttpReply> {
    // The socket option needs the TCP socket's descriptor, which lies beneath the TLS layer; for a
    // plain stream this is the stream itself.
    auto& socket = beast::get_lowest_layer(stream);
    timeval timeout{time_t(wait.count()), 0};
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    boost::system::error_code ec;
    asio::write(stream, asio::buffer(bytes), ec);
    if (ec) return Error{"write: " + ec.message()};
    // The bytes are not inspected, so the reply is parsed as one that may have a body, even if
    // they spell a HEAD request.
    return read_reply(stream, impl_->buffer, false);
  });
}

std::string HttpsClient::tls_version() const {
  return impl_->tls ? SSL_get_version(impl_->tls->native_handle()) : "";
}

std::string HttpsClient::alpn() const {
  if (!impl_->tls) return "";
  const unsigned char* data = nullptr;
  unsigned length = 0;
  // The name is not null-terminated and belongs to the SSL object, so it is copied by length.
  // Length 0 means nothing was agreed.
  SSL_get0_alpn_selected(impl_->tls->native_handle(), &data, &length);
  return std::string(reinterpret_cast<const char*>(data), length);
}

std::string HttpsClient::server_pin() const {
  return impl_->pin;
}

}  // namespace tavlo::phone
